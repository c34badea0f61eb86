// Test main that runs each test process in a private network namespace with
// its own loopback, so end-to-end tests can bind the application's fixed
// ports (8080, 4761) in parallel without touching the host, and a private
// view of /etc for what the application installs there.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/limits.h"
#include "support/netns.h"

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  // Listing tests needs no namespace (and runs at build time).
  // The mount namespace keeps the application's system changes (the port-80
  // redirection's files under /etc) away from the host.
  // Like the application, tests that hold many connections need more than
  // the common default of 1024 descriptors.
  platform::raise_open_file_limit();
  if (!testing::GTEST_FLAG(list_tests)) {
    kestrav_test::enter_private_network();
    kestrav_test::enter_private_system();
  }
  return RUN_ALL_TESTS();
}
