// A stand-in for the application in the update tests: it makes one update
// attempt with the feed, key and CA given on its command line, exactly as
// the application's loop would, restarting into an installed update for
// real. It exits 0 when there was nothing newer, 1 with the error on
// standard error otherwise.
//   update_app <feed url> <public key, Base64 of the file> <CA file> <version>
//              [<executable>]
// With <executable>, the attempt updates that program's installation as if
// it were this program, and restarts into it.
#include <cstdio>

#include "updater/updater.h"

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) return 2;
  app::UpdaterSettings settings;
  settings.feed_url = argv[1];
  settings.pubkey = argv[2];
  settings.ca_file = argv[3];
  settings.current_version = argv[4];
  if (argc == 6) settings.executable = argv[5];
  auto attempt = app::check_and_install_update(settings);
  if (attempt) return 0;
  std::fprintf(stderr, "updater failed: %s\n", attempt.error().c_str());
  return 1;
}
