// kestrav-cli: runs a development server under http://<name>.localhost.
#include <signal.h>

#include <string>
#include <vector>

#include "cli/launcher.h"

int main(int argc, char** argv) {
  // Writes to a closed pipe fail instead of ending the launcher; children
  // start with default dispositions regardless.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return cli::launcher_main(args);
}
