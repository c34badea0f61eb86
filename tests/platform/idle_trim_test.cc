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

// Connections that never carried a request end at their own deadlines, one
// after another: what they free is trimmed soon after the requests are gone,
// not only once they have all ended, and never more than once per quiet time.
TEST(IdleTrimmer, MemoryFreedBesideTrafficNeitherPostponesTrimsNorMultipliesThem) {
  IdleTrimmer trimmer(200ms);
  trimmer.connection_started();
  trimmer.connection_ended();
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 1500ms) {
    trimmer.freed();
    std::this_thread::sleep_for(10ms);
  }
  const size_t trims = trimmer.trims();
  EXPECT_GE(trims, 1u) << "the trim waited for the freeing to stop";
  EXPECT_LE(trims, 1500 / 200 + 1u) << "more than one trim per quiet time";
  // The last freeing is trimmed too.
  EXPECT_TRUE(eventually([&] { return trimmer.trims() > trims; }));
}

}  // namespace
}  // namespace platform
