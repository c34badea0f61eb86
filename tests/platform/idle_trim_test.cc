#include "platform/idle_trim.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/process.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using kestrav_test::eventually;

TEST(IdleTrimmer, TrimsOnceAfterTrafficWhenQuiet) {
  IdleTrimmer trimmer(20ms);
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(trimmer.trims(), 0u) << "no traffic, no trim";

  trimmer.connection_started();
  std::this_thread::sleep_for(80ms);
  EXPECT_EQ(trimmer.trims(), 0u) << "a connection is still active";
  trimmer.connection_ended();
  EXPECT_TRUE(eventually([&] { return trimmer.trims() == 1; }));
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(trimmer.trims(), 1u) << "nothing new to trim";

  trimmer.connection_started();
  trimmer.connection_ended();
  EXPECT_TRUE(eventually([&] { return trimmer.trims() == 2; }));

  // Memory used without an active connection is trimmed once it is quiet.
  trimmer.touched();
  EXPECT_TRUE(eventually([&] { return trimmer.trims() == 3; }));
}

}  // namespace
}  // namespace platform
