// Runs a command in a network and mount namespace of its own, as every test
// process runs: the browser, the test host and the development servers of a
// page test then share a loopback that nothing else sees.
//
//   kestrav_private_network <program> [args...]
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/limits.h"
#include "support/netns.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <program> [args...]\n", argv[0]);
    return 2;
  }
  platform::raise_open_file_limit();
  kestrav_test::enter_private_network();
  kestrav_test::enter_private_system();
  ::execvp(argv[1], argv + 1);
  std::fprintf(stderr, "cannot run %s: %s\n", argv[1], std::strerror(errno));
  return 127;
}
