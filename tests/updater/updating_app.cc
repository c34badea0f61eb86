// The application exactly as the `kestrav` program runs it, its update
// loop pointed at a feed, key and CA of the test's own, updating the
// installation of the program given as if it ran from there:
//   updating_app <feed url> <public key, Base64 of the file> <CA file>
//                <version> <executable>
#include <utility>

#include "bin/application.h"
#include "updater/updater.h"

int main(int argc, char** argv) {
  if (argc != 6) return 2;
  app::UpdaterSettings updates;
  updates.feed_url = argv[1];
  updates.pubkey = argv[2];
  updates.ca_file = argv[3];
  updates.current_version = argv[4];
  updates.executable = argv[5];
  app::RunOptions options;
  options.updates = std::move(updates);
  char* program[] = {argv[0], nullptr};
  return kestrav_bin::run_application(1, program, std::move(options));
}
