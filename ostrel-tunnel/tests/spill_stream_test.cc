// Streams through an agent with room on disk: what waits for a local side
// past the stream's memory bound goes to the stream's temporary file and
// reaches the local side in order, nothing of it lost while that side
// reads; the disk bound and a full disk reset only the streams they must,
// and the files go with their streams.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "backlog_harness.h"
#include "isolation.h"

namespace ostrel_tunnel_test {
namespace {

// This process's descriptors whose target lies in `dir`.
size_t files_in(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    n += std::filesystem::read_symlink(e.path(), ec).string().starts_with(dir + "/");
  }
  return n;
}

bool set_sysctl(const std::string& path, const std::string& value) {
  std::ofstream out(path);
  out << value;
  out.close();
  return bool(out);
}

class SpillStreamTest : public BacklogTest {
 protected:
  // An agent whose streams hold 1 MiB each in memory and spill to
  // `spill_dir` under a budget of `capacity`.
  std::shared_ptr<RelayConn> connect_spilling(TestRelay& relay, LocalServer& local,
                                              uint64_t capacity) {
    budget_ =
        std::make_shared<ag::SpillBudget>(spill_dir_.path() + "/spill", capacity, 0,
                                          [this](ag::SpillCause cause, const std::string& detail) {
                                            std::lock_guard lock(mutex_);
                                            told_.emplace_back(cause, detail);
                                          });
    auto c = config(relay.endpoint(), local.endpoint());
    c.stream_buffer = 1 * kMiB;
    c.spill = budget_;
    return connect(relay, c);
  }
  std::string dir() const { return spill_dir_.path() + "/spill"; }
  // Nothing is left on disk, nor open.
  void expect_no_files() {
    EXPECT_TRUE(eventually([&] { return budget_->taken() == 0 && files_in(dir()) == 0; }, 5s))
        << budget_->taken() << " bytes in " << files_in(dir()) << " files";
  }

  // What the budget was told: (cause, detail) of each stream reset for want
  // of room on disk.
  std::vector<std::pair<ag::SpillCause, std::string>> told() const {
    std::lock_guard lock(mutex_);
    return told_;
  }

  TempDir spill_dir_;
  std::shared_ptr<ag::SpillBudget> budget_;
  mutable std::mutex mutex_;
  std::vector<std::pair<ag::SpillCause, std::string>> told_;
};

// A local side that takes nothing while the relay sends its stream 64 MiB:
// the stream spills, memory hardly grows, other streams and Pings flow.
// The stream's end then decides: after Close the local side gets every
// byte in order and then its end; the relay's Reset or the agent's stop
// drop what waits, and the local side, cut short, sees a TCP reset. Either
// way the file goes with the stream.
TEST_F(SpillStreamTest, AStalledStreamSpillsAndItsFileGoesWithIt) {
  constexpr size_t kSize = 64 * kMiB;
  const SharedData data = patterned(1, kSize);
  for (const char* end : {"Close", "Reset", "stop"}) {
    SCOPED_TRACE(end);
    TestRelay relay(pki);
    LocalServer echo(LocalMode::echo);
    echo.set_receive_buffer(64 * 1024);
    echo.hold_next(1);
    auto conn = connect_spilling(relay, echo, 256 * kMiB);
    ASSERT_TRUE(conn);
    [[maybe_unused]] const size_t before = resident_bytes();
    std::shared_ptr<RelayStream> stalled;
    relay.thread().run(
        [&]() -> asio::awaitable<void> {
          stalled = co_await conn->open(1);
          co_await flood(stalled, kSize, data);
        }(),
        20s);
    expect_others_flow(relay, conn, 2);
    EXPECT_TRUE(eventually([&] { return budget_->taken() >= kSize / 2; }, 5s)) << budget_->taken();
    EXPECT_EQ(files_in(dir()), 1u);
#if !defined(__SANITIZE_ADDRESS__)  // AddressSanitizer holds freed memory back
    const size_t grown = resident_bytes() - std::min(before, resident_bytes());
    EXPECT_LT(grown, 24 * kMiB) << "held " << grown << " bytes";
#endif
    if (std::string(end) == "Close") {
      relay.thread().run(stalled->close());
      echo.release_held();
      auto back = relay.thread().run(read_all(stalled), 30s);
      EXPECT_EQ(back.size(), kSize);
      EXPECT_TRUE(back == as_text(data));
      EXPECT_EQ(tags_for(conn, 1).back(), 6) << "no Close at the end";
    } else if (std::string(end) == "Reset") {
      relay.thread().run(conn->send(sh::Reset{1}));
    } else {
      expect_prompt_stop(std::move(agent_));
    }
    expect_no_files();
    EXPECT_FALSE(reset_for(conn, 1));
    if (std::string(end) != "stop") expect_prompt_stop(std::move(agent_));
    // Stream 2 ended cleanly; stream 1 cleanly only after Close.
    echo.release_held();
    const size_t resets = std::string(end) == "Close" ? 0 : 1;
    EXPECT_TRUE(eventually([&] { return echo.clean_ends() + echo.reset_ends() == 2; }, 5s));
    EXPECT_EQ(echo.reset_ends(), resets);
    EXPECT_EQ(echo.clean_ends(), 2 - resets);
  }
}

// The relay sends in bursts faster than a steady local side reads: the
// stream goes to its file and back to memory as the backlog grows past its
// bound and drains, and the local side gets every byte in order.
TEST_F(SpillStreamTest, ASlowButSteadyLocalSideGetsEveryByteInOrder) {
  TestRelay relay(pki);
  LocalServer echo(LocalMode::echo);
  echo.set_receive_buffer(64 * 1024);
  echo.pace_reads(64 * 1024, 4ms);  // up to 16 MiB/s
  auto conn = connect_spilling(relay, echo, 256 * kMiB);
  ASSERT_TRUE(conn);
  // Each burst passes the stream's bound and what the local connection's
  // kernel buffers take (up to about 4 MiB).
  constexpr size_t kBurst = 8 * kMiB;
  const SharedData data = patterned(3, 3 * kBurst);
  std::string back;
  relay.thread().run(
      [&]() -> asio::awaitable<void> {
        auto s = co_await conn->open(1);
        // A burst at once, then a pause that lets the reader catch up.
        asio::steady_timer pause(co_await asio::this_coro::executor);
        for (size_t at = 0; at < data->size(); at += kBurst) {
          const size_t n = std::min(kBurst, data->size() - at);
          auto burst = std::make_shared<const std::vector<uint8_t>>(data->begin() + at,
                                                                    data->begin() + at + n);
          co_await flood(s, n, burst);
          pause.expires_after(600ms);
          co_await pause.async_wait(asio::use_awaitable);
        }
        co_await s->close();
        back = co_await read_all(s);
      }(),
      60s);
  EXPECT_EQ(back.size(), data->size());
  EXPECT_TRUE(back == as_text(data));
  EXPECT_FALSE(reset_for(conn, 1));
  EXPECT_GE(budget_->peak(), 1 * kMiB) << "the stream never spilled";
  expect_no_files();
}

// Past the disk bound the stream holding the most on disk is reset, not
// the one whose data passes the bound: stream 1 spills all of 26 MiB but
// what its local connection's kernel buffers take (up to about 4 MiB),
// then stream 2's file passes the bound of 32 MiB while it holds less.
// Stream 2 goes on, and its local side gets every byte.
TEST_F(SpillStreamTest, PastTheDiskBoundTheStreamHoldingTheMostIsReset) {
  TestRelay relay(pki);
  LocalServer echo(LocalMode::echo);
  echo.set_receive_buffer(64 * 1024);
  echo.hold_next(2);
  auto conn = connect_spilling(relay, echo, 32 * kMiB);
  ASSERT_TRUE(conn);
  expect_the_stream_holding_the_most_gives_way(relay, echo, conn);
  // The most the streams ever held on disk, over the whole exchange.
  EXPECT_LE(budget_->peak(), 32 * kMiB);
  expect_no_files();
  ASSERT_FALSE(told().empty());
  EXPECT_EQ(told()[0], std::make_pair(ag::SpillCause::kDiskBound, std::string()));
}

// At the session's memory cap the stream holding the most goes to its file,
// not the one whose frame passes the cap, and nothing is reset: stream 1
// holds all of 26 MiB in memory but what its local connection's kernel
// buffers take (up to about 4 MiB) when stream 2's data passes the cap of
// 32 MiB; stream 1's memory then moves to disk at once, and stream 2 stays
// in memory. Both local sides get every byte.
TEST_F(SpillStreamTest, AtTheSessionCapTheStreamHoldingTheMostGoesToDisk) {
  TestRelay relay(pki);
  LocalServer echo(LocalMode::echo);
  echo.set_receive_buffer(64 * 1024);
  echo.hold_next(2);
  budget_ = std::make_shared<ag::SpillBudget>(dir(), 256 * kMiB, 0);
  auto c = config(relay.endpoint(), echo.endpoint());
  c.stream_buffer = 64 * kMiB;
  c.session_buffer = 32 * kMiB;
  c.spill = budget_;
  auto conn = connect(relay, c);
  ASSERT_TRUE(conn);
  const SharedData first = patterned(1, 26 * kMiB), second = patterned(2, 20 * kMiB);
  std::shared_ptr<RelayStream> s1, s2;
  relay.thread().run(
      [&]() -> asio::awaitable<void> {
        s1 = co_await conn->open(1);
        co_await flood(s1, first->size(), first);
        co_await s1->close();
        s2 = co_await conn->open(2);
        co_await flood(s2, second->size(), second);
        co_await s2->close();
      }(),
      20s);
  expect_others_flow(relay, conn, 3);
  // Stream 1 moved at least 21 MiB; had stream 2 gone to disk instead, it
  // would have moved no more than 20 MiB less the 6 MiB that the cap left
  // it.
  EXPECT_GE(budget_->peak(), 18 * kMiB) << "stream 1 did not go to disk";
  EXPECT_EQ(files_in(dir()), 1u);
  echo.release_held();
  auto back1 = relay.thread().run(read_all(s1), 20s);
  auto back2 = relay.thread().run(read_all(s2), 20s);
  EXPECT_TRUE(back1 == as_text(first)) << back1.size();
  EXPECT_TRUE(back2 == as_text(second)) << back2.size();
  EXPECT_EQ(tags_for(conn, 1).back(), 6);
  EXPECT_EQ(tags_for(conn, 2).back(), 6);
  expect_no_files();
}

// A stream cut short while its data waits on disk (its file cannot be read
// back whole, here having lost its end under the agent; the relay resets
// it; the agent stops and the stream's grace ends before its local side
// took it all): the local side sees a TCP reset, never a clean end it could
// take for the whole stream, even with room for all the agent sent; the
// file goes. Only the agent's own failure is told to the relay with Reset
// and to the budget's owner.
TEST_F(SpillStreamTest, AStreamCutShortEndsTheLocalSideWithAReset) {
  // The local side's receive buffer takes all the stream (set in the test's
  // own network), so that a clean end sent before a reset would reach it.
  if (!private_network()) GTEST_SKIP() << "no network namespace of the test's own";
  ASSERT_TRUE(set_sysctl("/proc/sys/net/ipv4/tcp_rmem", "4096 67108864 67108864"));
  enum class Cut { kReadBack, kRelayReset, kStop };
  struct Case {
    const char* name;
    Cut cut;
    bool reset_to_relay;
    std::vector<std::pair<ag::SpillCause, std::string>> told;
  };
  const std::vector<Case> cases = {
      {"its file cannot be read back",
       Cut::kReadBack,
       true,
       {{ag::SpillCause::kRead, "spill file: Input/output error (os error 5)"}}},
      {"the relay resets it", Cut::kRelayReset, false, {}},
      {"the agent stops", Cut::kStop, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestRelay relay(pki);
    LocalServer sink(LocalMode::sink);
    sink.hold_next(1);
    {
      std::lock_guard lock(mutex_);
      told_.clear();
    }
    auto conn = connect_spilling(relay, sink, 256 * kMiB);
    ASSERT_TRUE(conn);
    relay.thread().run(
        [&]() -> asio::awaitable<void> {
          auto s1 = co_await conn->open(1);
          co_await flood(s1, 48 * kMiB);
          co_await s1->close();
        }(),
        20s);
    // The Pong comes after the agent has handled every frame before the Ping.
    relay.thread().run(conn->send(sh::Ping{}));
    ASSERT_TRUE(eventually([&] { return count(conn, 9) == 1; }, 5s)) << "no Pong";
    int fd = -1;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
      if (std::filesystem::read_symlink(e.path(), ec).string().starts_with(dir() + "/")) {
        fd = std::stoi(e.path().filename());
      }
    }
    ASSERT_GE(fd, 0) << "the stream never spilled";
    if (c.cut == Cut::kReadBack) {
      // The local side takes the first 2 MiB of the file as they come, and
      // waits for more when the read back fails.
      struct stat st {};
      ASSERT_EQ(::fstat(fd, &st), 0);
      ASSERT_GT(st.st_size, 4 * static_cast<off_t>(kMiB)) << "the stream spilled too little";
      ASSERT_EQ(::ftruncate(fd, 2 * kMiB), 0);
    } else {
      if (c.cut == Cut::kRelayReset) {
        relay.thread().run(conn->send(sh::Reset{1}));
      } else {
        expect_prompt_stop(std::move(agent_));
      }
      // Dropped at once, or once the stream's grace has ended.
      expect_no_files();
    }
    sink.release_held();
    EXPECT_TRUE(eventually([&] { return sink.clean_ends() + sink.reset_ends() >= 1; }, 5s));
    EXPECT_EQ(sink.clean_ends(), 0u) << "the cut stream ended cleanly";
    EXPECT_EQ(sink.reset_ends(), 1u);
    EXPECT_LT(sink.bytes_received(), 48 * kMiB);
    if (c.reset_to_relay) {
      EXPECT_TRUE(eventually([&] { return reset_for(conn, 1); }, 5s)) << "no Reset for stream 1";
    } else {
      EXPECT_FALSE(reset_for(conn, 1));
    }
    EXPECT_EQ(told(), c.told);
    expect_no_files();
    if (c.cut != Cut::kStop) expect_prompt_stop(std::move(agent_));
  }
}

// A spill directory on a small file system that fills: the stream whose
// write fails is reset, and only that one; a stream held in memory and a
// fresh one go on.
TEST_F(SpillStreamTest, AFullDiskResetsOnlyTheStreamWhoseWriteFailed) {
  if (!private_mounts()) GTEST_SKIP() << "no mount namespace of the test's own";
  std::filesystem::create_directories(dir());
  ASSERT_EQ(::mount("tmpfs", dir().c_str(), "tmpfs", 0, "size=4m,mode=0700"), 0);
  TestRelay relay(pki);
  LocalServer echo(LocalMode::echo);
  echo.set_receive_buffer(64 * 1024);
  echo.hold_next(2);
  auto conn = connect_spilling(relay, echo, 256 * kMiB);
  ASSERT_TRUE(conn);
  const SharedData small = patterned(2, kMiB / 2);
  std::shared_ptr<RelayStream> s2;
  relay.thread().run(
      [&]() -> asio::awaitable<void> {
        auto s1 = co_await conn->open(1);
        co_await flood(s1, 16 * kMiB);
        s2 = co_await conn->open(2);
        co_await flood(s2, small->size(), small);
        co_await s2->close();
      }(),
      20s);
  EXPECT_TRUE(eventually([&] { return reset_for(conn, 1); }, 5s)) << "no Reset for stream 1";
  ASSERT_EQ(told().size(), 1u);
  EXPECT_EQ(told()[0],
            std::make_pair(ag::SpillCause::kWrite,
                           std::string("spill file: No space left on device (os error 28)")));
  // What the budget let the stream write, the write that failed included.
  EXPECT_GE(budget_->peak(), 3 * kMiB) << "reset before the file system was full";
  expect_others_flow(relay, conn, 3);
  echo.release_held();
  auto back = relay.thread().run(read_all(s2), 20s);
  EXPECT_TRUE(back == as_text(small)) << back.size();
  EXPECT_FALSE(reset_for(conn, 2));
  expect_no_files();
  expect_prompt_stop(std::move(agent_));
  ::umount2(dir().c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace ostrel_tunnel_test
