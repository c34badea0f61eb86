// The application exactly as the `kestrav` program runs it, except that a
// start waits only a second for a running instance to take its links: for
// the desktop tests of an instance that does not answer.
#include "bin/application.h"

int main(int argc, char** argv) {
  return kestrav_bin::run_application(argc, argv, {},
                                      shell::DesktopTimings{.hand_over = std::chrono::seconds(1)});
}
