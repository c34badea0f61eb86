// The real application with a share whose development server reads what
// public visitors upload more slowly than they send it, or not at all: what
// waits past a stream's memory bound goes to an unlinked file in the user's
// cache, nothing is lost while the server reads, the disk bound and a full
// disk reset only the stream they must, and the files go with their
// streams, with the share and with the process.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "local_server.h"
#include "public_side.h"
#include "share_app_fixture.h"

namespace kestrav_test {
namespace {

using Clock = std::chrono::steady_clock;
using ostrel_tunnel_test::fnv1a;
using ostrel_tunnel_test::Pattern;
constexpr size_t kMiB = size_t{1} << 20;

// The files `pid` has open in `dir`, and the bytes they take on disk.
struct SpillFiles {
  size_t count = 0;
  uint64_t bytes = 0;
};
SpillFiles spill_files(pid_t pid, const std::string& dir) {
  SpillFiles out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    if (!std::filesystem::read_symlink(e.path(), ec).string().starts_with(dir + "/")) continue;
    struct stat st {};
    if (::stat(e.path().c_str(), &st) != 0) continue;
    ++out.count;
    out.bytes += uint64_t(st.st_blocks) * 512;
  }
  return out;
}

// True when `dir` exists and holds no names.
bool empty_dir(const std::string& dir) {
  std::error_code ec;
  return std::filesystem::is_empty(dir, ec) && !ec;
}

// Bytes in use on the file system at `path`.
uint64_t used_bytes(const std::string& path) {
  struct statvfs fs {};
  if (::statvfs(path.c_str(), &fs) != 0) return 0;
  return uint64_t(fs.f_blocks - fs.f_bfree) * fs.f_frsize;
}

// `n` bytes of a body whose every position can be told apart, fed in pieces.
class Body {
 public:
  explicit Body(size_t n) : left_(n) {}
  bool next(std::string& piece) {
    if (left_ == 0) return false;
    piece.resize(std::min(left_, kMiB));
    pattern_.fill(piece.data(), piece.size());
    left_ -= piece.size();
    return true;
  }

 private:
  size_t left_;
  Pattern pattern_{9};
};

std::string body_sum(size_t n) {
  Body body(n);
  std::string piece;
  uint64_t h = fnv1a("");
  while (body.next(piece)) h = fnv1a(piece, h);
  return fmt::format("{} {:016x}", n, h);
}

class ShareSpillE2e : public ShareAppTest {
 protected:
  ~ShareSpillE2e() override { *release_ = true; }

  // The development server: "POST /slow" reads its body at 20 MiB/s at
  // most and answers with its length and checksum; "POST /never" never
  // reads (until the test ends); anything else is answered at once.
  void serve() {
    dev_ = std::make_unique<TestServer>([release = release_](platform::Fd& conn) {
      std::string head = read_until_head_end(conn);
      if (head.starts_with("POST /never ")) {
        while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return;
      }
      if (!head.starts_with("POST /slow ")) {
        (void)platform::write_all(conn,
                                  "HTTP/1.1 200 OK\r\nContent-Length: 14\r\nConnection: "
                                  "close\r\n\r\nhello from web");
        return;
      }
      const size_t at = head.find("\r\n\r\n") + 4;
      const size_t length = std::stoull(head.substr(head.find("Content-Length: ") + 16));
      std::string piece = head.substr(at);
      uint64_t h = fnv1a(piece), seen = piece.size();
      const auto t0 = Clock::now();
      std::vector<char> buf(64 * 1024);
      while (seen < length) {
        // 20 MiB/s: each read waits until the bytes seen so far are due.
        std::this_thread::sleep_until(t0 +
                                      std::chrono::microseconds(seen * 1'000'000 / (20 * kMiB)));
        auto n = platform::read_some(
            conn, std::span(buf.data(), std::min<size_t>(buf.size(), length - seen)));
        if (!n || *n == 0) return;
        h = fnv1a(std::string_view(buf.data(), *n), h);
        seen += *n;
      }
      const std::string sum = fmt::format("{} {:016x}", seen, h);
      (void)platform::write_all(conn, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n"
                                                  "Connection: close\r\n\r\n{}",
                                                  sum.size(), sum));
    });
  }

  // Visitor A: uploads `size` bytes to `path` as fast as it can and reads
  // the answer; none when the connection fails before an answer.
  // `socket` gets the connection's descriptor, for the test to shut down.
  static std::string upload(uint16_t port, const std::string& path, size_t size,
                            std::atomic<int>* socket = nullptr, Clock::time_point* sent = nullptr) {
    auto conn = platform::connect_tcp("127.0.0.1", port);
    if (!conn) return "no connection";
    if (socket) *socket = conn->get();
    platform::set_write_timeout(*conn, 30s);
    platform::set_read_timeout(*conn, 60s);
    bool ok = platform::write_all(*conn, fmt::format("POST {} HTTP/1.1\r\nHost: abc.share.test\r\n"
                                                     "Content-Length: {}\r\n\r\n",
                                                     path, size))
                  .has_value();
    Body body(size);
    std::string piece;
    while (ok && body.next(piece)) ok = platform::write_all(*conn, piece).has_value();
    if (sent) *sent = Clock::now();
    return read_to_end(*conn);
  }

  // Visitor B: asks for a page until `done`, each time within a second.
  struct Visits {
    std::vector<double> ms;
    size_t failed = 0;
  };
  static void visit_until(uint16_t port, const std::atomic<bool>& done, Visits& v) {
    do {
      const auto t0 = Clock::now();
      auto answer = exchange(port, "GET / HTTP/1.1\r\nHost: abc.share.test\r\n\r\n", 2s);
      v.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      v.failed += !(answer && answer->ends_with("hello from web"));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (!done);
  }
  static void expect_prompt(const Visits& v) {
    ASSERT_FALSE(v.ms.empty());
    EXPECT_EQ(v.failed, 0u);
    EXPECT_LT(*std::max_element(v.ms.begin(), v.ms.end()), 1000) << "a visit waited";
  }

  size_t resets() const {
    size_t n = 0;
    for (const auto& r : session_->received()) n += r.tag == 7;
    return n;
  }

  // A small file system for the spill directory, as the user's cache.
  std::string mount_cache(const std::string& size) {
    const std::string cache = home_.path() + "/tmpfs-cache";
    std::filesystem::create_directories(cache);
    EXPECT_EQ(::mount("tmpfs", cache.c_str(), "tmpfs", 0, ("size=" + size).c_str()), 0);
    mounted_ = cache;
    return cache;
  }
  void TearDown() override {
    ShareAppTest::TearDown();
    if (!mounted_.empty()) ::umount2(mounted_.c_str(), MNT_DETACH);
  }

  std::shared_ptr<std::atomic<bool>> release_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ostrel_tunnel_test::RelayConn> session_;
  std::string mounted_;
};

// Visitor A uploads 256 MiB at the relay's full speed into a handler that
// reads 20 MiB/s: it arrives byte for byte, through a file in the user's
// cache that is gone once the upload has ended; visitor B is answered
// within a second throughout, and the application's memory stays within
// what a share may hold (64 MiB) besides what it had.
TEST_F(ShareSpillE2e, AFastUploadIntoASlowHandlerArrivesWhole) {
  serve();
  start_app();
  session_ = share_web();
  ASSERT_TRUE(session_);
  PublicSide side(*relay_, session_);
  const std::string dir = home_.path() + "/.cache/kestrav/spill";
  Visits warm;
  std::atomic<bool> once{true};
  visit_until(side.port(), once, warm);
  const size_t rss_before = resident_kib(app_->pid());

  constexpr size_t kUpload = 256 * kMiB;
  std::atomic<bool> done{false};
  std::string answer;
  const auto t0 = Clock::now();
  Clock::time_point sent;
  std::thread visitor_a([&] {
    answer = upload(side.port(), "/slow", kUpload, nullptr, &sent);
    done = true;
  });
  std::atomic<size_t> rss_peak{rss_before}, files_peak{0};
  std::atomic<uint64_t> disk_peak{0};
  std::thread sampler([&] {
    while (!done) {
      rss_peak = std::max(rss_peak.load(), resident_kib(app_->pid()));
      auto files = spill_files(app_->pid(), dir);
      files_peak = std::max(files_peak.load(), files.count);
      disk_peak = std::max(disk_peak.load(), files.bytes);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  Visits during;
  visit_until(side.port(), done, during);
  visitor_a.join();
  sampler.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const double sending = std::chrono::duration<double>(sent - t0).count();

  std::printf(
      "256 MiB upload into a 20 MiB/s handler: sent in %.1f s, answered after %.1f s; "
      "application resident memory %zu KiB before, %zu KiB at most; on disk at most %llu MiB in "
      "%zu file(s); B: %zu requests, worst %.1f ms\n",
      sending, seconds, rss_before, rss_peak.load(),
      static_cast<unsigned long long>(disk_peak.load() / kMiB), files_peak.load(), during.ms.size(),
      *std::max_element(during.ms.begin(), during.ms.end()));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer.substr(0, 200);
  EXPECT_TRUE(answer.ends_with("\r\n\r\n" + body_sum(kUpload))) << answer.substr(0, 200);
  expect_prompt(during);
  EXPECT_EQ(files_peak, 1u);
  EXPECT_GE(disk_peak, 64 * kMiB) << "the upload never waited on disk";
  EXPECT_LT(rss_peak - std::min(rss_peak.load(), rss_before), 64 * 1024) << "KiB grown";
  EXPECT_EQ(resets(), 0u);
  EXPECT_TRUE(eventually([&] { return spill_files(app_->pid(), dir).count == 0; }, 2s))
      << "a spill file outlived its stream";
  EXPECT_TRUE(empty_dir(dir));
}

// An upload into a handler that never reads waits on disk until the share
// is stopped or the application is killed: its file is gone then, and the
// space it took is free again. (The cache is a file system of its own, so
// that its use can be read.)
TEST_F(ShareSpillE2e, SpillFilesGoWithTheShareAndWithTheProcess) {
  for (const char* end : {"the share is stopped", "the application is killed"}) {
    SCOPED_TRACE(end);
    relay_ = std::make_unique<ostrel_tunnel_test::TestRelay>(pki_, relay_options());
    serve();
    const std::string cache = mount_cache("96m");
    start_app({"XDG_CACHE_HOME=" + cache, "KESTRAV_TEST_SPILL_FLOOR=0"});
    session_ = share_web();
    ASSERT_TRUE(session_);
    PublicSide side(*relay_, session_);
    const uint64_t base = used_bytes(cache);
    std::atomic<int> socket{-1};
    std::thread visitor_a([&] { upload(side.port(), "/never", 64 * kMiB, &socket); });
    EXPECT_TRUE(eventually([&] { return used_bytes(cache) >= base + 32 * kMiB; }, 10s))
        << used_bytes(cache) - base << " bytes on disk";
    EXPECT_EQ(spill_files(app_->pid(), cache).count, 1u);
    if (std::string(end) == "the share is stopped") {
      EXPECT_EQ(command("stop_public_share", {{"name", "web"}})["ok"], nullptr);
    } else {
      app_->signal(SIGKILL);
      app_->wait(10s);
      app_.reset();
    }
    EXPECT_TRUE(eventually([&] { return used_bytes(cache) <= base; }, 5s))
        << used_bytes(cache) - base << " bytes left on disk";
    EXPECT_TRUE(empty_dir(cache + "/kestrav/spill"));
    // The relay does not end its visitors' connections with its session.
    ::shutdown(socket, SHUT_RDWR);
    *release_ = true;
    visitor_a.join();
    stop_app();
    dev_.reset();
    *release_ = false;
    ::umount2(cache.c_str(), MNT_DETACH);
    mounted_.clear();
  }
}

// A handler that never reads: its stream is reset once what waits on disk
// reaches the bound (32 MiB here), while other visitors are served; the
// space goes back at once.
TEST_F(ShareSpillE2e, AnUnreadUploadIsResetAtTheDiskBound) {
  serve();
  start_app({fmt::format("KESTRAV_TEST_SPILL_LIMIT={}", 32 * kMiB)});
  session_ = share_web();
  ASSERT_TRUE(session_);
  PublicSide side(*relay_, session_);
  const std::string dir = home_.path() + "/.cache/kestrav/spill";
  std::atomic<bool> reset{false};
  std::atomic<uint64_t> disk_peak{0};
  std::string answer;
  std::thread visitor_a([&] { answer = upload(side.port(), "/never", 256 * kMiB); });
  std::thread sampler([&] {
    while (!reset) {
      disk_peak = std::max(disk_peak.load(), spill_files(app_->pid(), dir).bytes);
      reset = resets() > 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  Visits during;
  std::atomic<bool> stop_visits{false};
  std::thread visitor_b([&] { visit_until(side.port(), stop_visits, during); });
  EXPECT_TRUE(eventually([&] { return reset.load(); }, 30s)) << "the stream was never reset";
  stop_visits = true;
  visitor_b.join();
  sampler.join();
  visitor_a.join();
  std::printf("Unread upload under a disk bound of 32 MiB: at most %llu MiB on disk\n",
              static_cast<unsigned long long>(disk_peak.load() / kMiB));
  EXPECT_EQ(resets(), 1u);
  EXPECT_FALSE(answer.starts_with("HTTP/1.1")) << "the upload was answered";
  EXPECT_LE(disk_peak, 33 * kMiB);  // the bound, and the file system's rounding
  EXPECT_GE(disk_peak, 24 * kMiB);
  expect_prompt(during);
  EXPECT_TRUE(eventually([&] { return spill_files(app_->pid(), dir).count == 0; }, 2s));
}

// The spill directory's file system fills up: only the stream whose write
// failed is reset; an upload within its memory bound and other visitors go
// on.
TEST_F(ShareSpillE2e, AFullSpillDirectoryResetsOnlyThatStream) {
  serve();
  const std::string cache = mount_cache("24m");
  start_app({"XDG_CACHE_HOME=" + cache, "KESTRAV_TEST_SPILL_FLOOR=0"});
  session_ = share_web();
  ASSERT_TRUE(session_);
  PublicSide side(*relay_, session_);
  const uint64_t base = used_bytes(cache);
  std::atomic<bool> reset{false};
  std::atomic<uint64_t> used_peak{0};
  std::thread sampler([&] {
    while (!reset) {
      used_peak = std::max(used_peak.load(), used_bytes(cache) - base);
      reset = resets() > 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  Visits during;
  std::atomic<bool> done{false};
  std::thread visitor_b([&] { visit_until(side.port(), done, during); });
  std::string never;
  std::thread visitor_a([&] { never = upload(side.port(), "/never", 128 * kMiB); });
  EXPECT_TRUE(eventually([&] { return reset.load(); }, 30s)) << "the stream was never reset";
  reset = true;
  sampler.join();
  EXPECT_GE(used_peak, 16 * kMiB) << "reset before the file system was full";
  const std::string slow = upload(side.port(), "/slow", 4 * kMiB);
  done = true;
  visitor_b.join();
  visitor_a.join();
  EXPECT_EQ(resets(), 1u);
  EXPECT_FALSE(never.starts_with("HTTP/1.1")) << "the upload was answered";
  EXPECT_TRUE(slow.ends_with("\r\n\r\n" + body_sum(4 * kMiB))) << slow.substr(0, 200);
  expect_prompt(during);
  EXPECT_TRUE(eventually([&] { return spill_files(app_->pid(), cache).count == 0; }, 2s));
}

}  // namespace
}  // namespace kestrav_test
