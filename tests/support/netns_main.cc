// Test main that runs each test process in a private network namespace with
// its own loopback, so end-to-end tests can bind the application's fixed
// ports (8080, 4761) in parallel without touching the host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/netns.h"

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  // Listing tests needs no namespace (and runs at build time).
  if (!testing::GTEST_FLAG(list_tests)) kestrav_test::enter_private_network();
  return RUN_ALL_TESTS();
}
