// The real application with a share whose development server reads what
// public visitors upload more slowly than they send it, or not at all: what
// waits past a stream's memory bound goes to an unlinked file in the user's
// cache, nothing is lost while the server reads, the disk bound and a full
// disk reset only the stream they must, and the files go with their
// streams, with the share and with the process.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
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
  // most and answers with its length and checksum; "POST /wait" does the
  // same at full speed, once the test says go; "POST /to-end" reads, once
  // the test says go, to the end of the stream whatever its Content-Length,
  // and notes how the stream ended; "POST /answer-then-hold" answers with
  // 1 MiB at once and then never reads, and "POST /never" never reads (both
  // until the test ends); anything else is answered at once.
  void serve() {
    dev_ = std::make_unique<TestServer>([release = release_, go = go_,
                                         ended = to_end_](platform::Fd& conn) {
      auto wait_for = [&](const std::atomic<bool>& flag) {
        while (!flag && !*release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      };
      std::string head = read_until_head_end(conn);
      if (head.starts_with("POST /never ")) return wait_for(*release);
      if (head.starts_with("POST /answer-then-hold ")) {
        (void)platform::write_all(
            conn, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", kMiB,
                              std::string(kMiB, 'a')));
        return wait_for(*release);
      }
      std::vector<char> buf(64 * 1024);
      if (head.starts_with("POST /to-end ")) {
        wait_for(*go);
        for (;;) {
          auto n = platform::read_some(conn, buf);
          if (!n || *n == 0) {
            *ended = n ? "a clean end" : n.error();
            return;
          }
        }
      }
      const bool slow = head.starts_with("POST /slow ");
      if (!slow && !head.starts_with("POST /wait ")) {
        (void)platform::write_all(conn,
                                  "HTTP/1.1 200 OK\r\nContent-Length: 14\r\nConnection: "
                                  "close\r\n\r\nhello from web");
        return;
      }
      if (!slow) wait_for(*go);
      const size_t at = head.find("\r\n\r\n") + 4;
      const size_t length = std::stoull(head.substr(head.find("Content-Length: ") + 16));
      std::string piece = head.substr(at);
      uint64_t h = fnv1a(piece), seen = piece.size();
      const auto t0 = Clock::now();
      while (seen < length) {
        // 20 MiB/s: each read waits until the bytes seen so far are due.
        if (slow) {
          std::this_thread::sleep_until(t0 +
                                        std::chrono::microseconds(seen * 1'000'000 / (20 * kMiB)));
        }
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
  // `socket` gets the connection's descriptor, for the test to shut down;
  // `sent` counts the uploads whose sending has ended.
  static std::string upload(uint16_t port, const std::string& path, size_t size,
                            std::atomic<int>* socket = nullptr,
                            Clock::time_point* sent_at = nullptr,
                            std::atomic<int>* sent = nullptr) {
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
    if (sent_at) *sent_at = Clock::now();
    if (sent) ++*sent;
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

  // A visitor's upload on stream 1, as the relay sends it: a POST head
  // declaring `declared` body bytes, `sent` of them, the stream's end when
  // `close`, then a Ping. True once the Pong has come within `wait`, which
  // is once the application has taken every frame before it.
  bool relay_upload(size_t declared, size_t sent, bool close, std::chrono::seconds wait) {
    relay_->thread().run(
        [&]() -> asio::awaitable<void> {
          namespace sh = ostrel_tunnel_shared;
          const auto head =
              sh::Bytes::copy_of(fmt::format("POST /to-end HTTP/1.1\r\nHost: abc.share.test\r\n"
                                             "Content-Length: {}\r\n\r\n",
                                             declared));
          // Frames are named first: g++ 12 mishandles converted temporaries
          // in a co_await expression.
          sh::Frame open = sh::Open{1};
          co_await session_->send(std::move(open));
          sh::Frame request = sh::Data{1, head};
          co_await session_->send(std::move(request));
          auto chunk = std::make_shared<const std::vector<uint8_t>>(sh::kMaxData, uint8_t{'u'});
          for (size_t at = 0; at < sent;) {
            const size_t n = std::min(chunk->size(), sent - at);
            sh::Frame body = sh::Data{1, sh::Bytes(chunk, 0, n)};
            co_await session_->send(std::move(body));
            at += n;
          }
          if (close) {
            sh::Frame end = sh::Close{1};
            co_await session_->send(std::move(end));
          }
          sh::Frame ping = sh::Ping{};
          co_await session_->send(std::move(ping));
        }(),
        wait + 10s);
    return eventually(
        [&] {
          for (const auto& r : session_->received()) {
            if (r.tag == 9) return true;
          }
          return false;
        },
        wait);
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

  // Sets a setting of the test's own network (the application runs in it).
  static void set_sysctl(const std::string& path, const std::string& value) {
    std::ofstream out(path);
    out << value;
    out.close();
    ASSERT_TRUE(out) << path;
  }
  // Socket buffers of at most `bytes`, so that what waits for a slow dev
  // server waits in the application rather than in the kernel, and spills
  // sooner.
  static void socket_buffers_of(size_t bytes) {
    set_sysctl("/proc/sys/net/ipv4/tcp_rmem", fmt::format("4096 65536 {}", bytes));
    set_sysctl("/proc/sys/net/ipv4/tcp_wmem", fmt::format("4096 65536 {}", bytes));
  }
  // The WARN lines the application wrote that begin with `start`.
  size_t warnings(const std::string& start) const {
    const std::string out = app_output();
    size_t n = 0;
    for (size_t at = out.find("[WARN] " + start); at != std::string::npos;
         at = out.find("[WARN] " + start, at + 1)) {
      ++n;
    }
    return n;
  }

  std::shared_ptr<std::atomic<bool>> release_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> go_ = std::make_shared<std::atomic<bool>>(false);
  // How the last "/to-end" handler's stream ended: "a clean end", or the
  // read error's text.
  struct Ended {
    std::mutex mutex;
    std::string how;
    Ended& operator=(const std::string& text) {
      std::lock_guard lock(mutex);
      how = text;
      return *this;
    }
    std::string get() {
      std::lock_guard lock(mutex);
      return how;
    }
  };
  std::shared_ptr<Ended> to_end_ = std::make_shared<Ended>();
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
  // The log says why, naming the directory and the bounds.
  EXPECT_EQ(warnings(fmt::format("share stream reset, its data could not wait on disk: the bound "
                                 "on disk is reached (dir={} bound=32 MiB free_floor=1024 MiB)\n",
                                 dir)),
            1u)
      << app_output();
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
  EXPECT_EQ(warnings(fmt::format("share stream reset, its data could not wait on disk: writing a "
                                 "spill file failed (dir={}/kestrav/spill bound=1024 MiB "
                                 "free_floor=0 MiB): No space left on device (os error 28)\n",
                                 cache)),
            1u)
      << app_output();
}

// Without HOME the spill directory is $TMPDIR/kestrav-<uid>-spill. Here
// TMPDIR is a directory anyone may write to, without the sticky bit, and
// another user (nobody) exchanges the spill directory with a link to a
// directory of theirs, again and again, while uploads spill: no spill file
// is ever opened in their directory. An upload whose stream meets the link
// is reset, and the log says why, once; the others spill in the user's own
// directory and arrive whole.
TEST_F(ShareSpillE2e, ASpillDirectorySwappedForAnotherUsersLinkTakesNoFileThere) {
  constexpr uid_t kNobody = 65534;
  socket_buffers_of(kMiB);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  const std::string shared = dir_.path() + "/shared", theirs = dir_.path() + "/theirs";
  const std::string spill = fmt::format("{}/kestrav-{}-spill", shared, ::getuid());
  const std::string decoy = shared + "/decoy";
  ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  ASSERT_EQ(::mkdir(theirs.c_str(), 0755), 0);
  ASSERT_EQ(::chown(theirs.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::mkdir(spill.c_str(), 0700), 0);  // as an earlier spill left it
  serve();
  start_app({"HOME=", "TMPDIR=" + shared, "KESTRAV_TEST_SPILL_FLOOR=0"});
  session_ = share_web();
  ASSERT_TRUE(session_);
  PublicSide side(*relay_, session_);

  const pid_t swapper = ::fork();
  ASSERT_GE(swapper, 0);
  if (swapper == 0) {
    // Only system calls from here: the test process has threads.
    if (::syscall(SYS_setresgid, kNobody, kNobody, kNobody) != 0 ||
        ::syscall(SYS_setresuid, kNobody, kNobody, kNobody) != 0 ||
        ::symlink(theirs.c_str(), decoy.c_str()) != 0) {
      ::_exit(1);
    }
    for (;;) {
      ::syscall(SYS_renameat2, AT_FDCWD, spill.c_str(), AT_FDCWD, decoy.c_str(), RENAME_EXCHANGE);
    }
  }
  struct stat st {};
  EXPECT_TRUE(eventually([&] { return ::lstat(spill.c_str(), &st) == 0 && S_ISLNK(st.st_mode); }))
      << "the other user's link never took the spill directory's place";

  // Every spill file the application opens, as it opens them.
  std::atomic<bool> done{false};
  std::atomic<size_t> in_theirs{0}, in_own{0};

  std::thread sampler([&] {
    while (!done) {
      std::error_code ec;
      for (const auto& e :
           std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", app_->pid()), ec)) {
        const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
        if (target.starts_with(theirs + "/")) ++in_theirs;
        if (target.starts_with(shared + "/")) ++in_own;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // Rounds of uploads at once, each past what waits for it in memory and
  // in the kernel's buffers (kept to 1 MiB a socket here), which the dev
  // server reads once all of them have been sent: 48 streams spill.
  constexpr size_t kUpload = 24 * kMiB;
  std::vector<std::string> answers;
  std::mutex answers_mutex;
  for (int round = 0; round < 6; ++round) {
    *go_ = false;
    std::atomic<int> sent{0};
    std::vector<std::thread> visitors;
    for (int i = 0; i < 8; ++i) {
      visitors.emplace_back([&] {
        std::string answer = upload(side.port(), "/wait", kUpload, nullptr, nullptr, &sent);
        std::lock_guard lock(answers_mutex);
        answers.push_back(std::move(answer));
      });
    }
    EXPECT_TRUE(eventually([&] { return sent == 8; }, 30s));
    *go_ = true;
    for (auto& v : visitors) v.join();
  }
  done = true;
  sampler.join();
  ::kill(swapper, SIGKILL);
  ::waitpid(swapper, nullptr, 0);

  const std::string whole = "\r\n\r\n" + body_sum(kUpload);
  const size_t arrived = std::count_if(answers.begin(), answers.end(),
                                       [&](const std::string& a) { return a.ends_with(whole); });
  std::printf(
      "%zu uploads, %zu arrived whole; spill files seen in the user's directory %zu times, "
      "in the other user's %zu times\n",
      answers.size(), arrived, in_own.load(), in_theirs.load());
  EXPECT_EQ(in_theirs, 0u) << "a spill file was opened in the other user's directory";
  EXPECT_TRUE(std::filesystem::is_empty(theirs));
  EXPECT_GT(in_own, 0u) << "nothing spilled in the user's own directory";
  EXPECT_GT(arrived, 0u);
  // An upload is whole, or it is not answered: never a part taken for all.
  for (const std::string& a : answers) {
    if (a.starts_with("HTTP/1.1")) {
      EXPECT_TRUE(a.ends_with(whole)) << a.substr(0, 200);
    }
  }
  const size_t told = warnings(
      fmt::format("share stream reset, its data could not wait on disk: the spill directory "
                  "cannot be used (dir={} bound=1024 MiB free_floor=0 MiB): ",
                  spill));
  EXPECT_EQ(told, arrived < answers.size() ? 1u : 0u) << app_output();
}

// A stream at its most holds 8 of the application's descriptors: the
// agent's local connection, the forwarder's two connections, a kernel pipe
// each way (an upload and an answer past what their records show) and its
// spill file. Under an open-file limit of 1,024, the streams a share then
// allows, each at its most, fit in half the limit.
TEST_F(ShareSpillE2e, StreamsAtTheirMostFitInHalfTheOpenFileLimit) {
  rlimit files{1024, 1024};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  socket_buffers_of(256 * 1024);
  serve();
  start_app();
  session_ = share_web();
  ASSERT_TRUE(session_);
  PublicSide side(*relay_, session_);
  const std::string dir = home_.path() + "/.cache/kestrav/spill";
  auto fds = [&] { return fd_count(app_->pid()); };
  const size_t before = settled(fds);
  std::atomic<int> socket{-1};
  std::thread visitor([&] { upload(side.port(), "/answer-then-hold", 32 * kMiB, &socket); });
  EXPECT_TRUE(eventually([&] { return spill_files(app_->pid(), dir).count == 1; }, 10s))
      << "the stream never spilled";
  const size_t per_stream = settled(fds) - before;

  // The streams the share allows: the relay's Opens past them are reset.
  constexpr uint64_t kOpens = 256;
  relay_->thread().run(
      [&]() -> asio::awaitable<void> {
        for (uint64_t id = 1000; id < 1000 + kOpens; ++id) {
          ostrel_tunnel_shared::Frame open = ostrel_tunnel_shared::Open{id};
          co_await session_->send(std::move(open));
        }
        ostrel_tunnel_shared::Frame ping = ostrel_tunnel_shared::Ping{};
        co_await session_->send(std::move(ping));
      }(),
      20s);
  auto count = [&](uint8_t tag) {
    size_t n = 0;
    for (const auto& r : session_->received()) n += r.tag == tag;
    return n;
  };
  EXPECT_TRUE(eventually([&] { return count(9) >= 1; }, 20s)) << "no Pong";
  const size_t allowed = 1 + kOpens - resets();
  std::printf("A stream at its most holds %zu descriptors; %zu streams allowed under 1024\n",
              per_stream, allowed);
  EXPECT_GE(per_stream, 8u) << "the stream is not at its most";
  EXPECT_LE(allowed * per_stream, 1024u / 2);
  ::shutdown(socket, SHUT_RDWR);
  *release_ = true;
  visitor.join();
}

// A spill file that cannot be read back whole (here it lost its bytes under
// the application): the dev server, reading the upload to the end of its
// stream, sees the stream reset, never a clean end it could take for the
// whole upload; the log says why.
TEST_F(ShareSpillE2e, AnUploadCutShortReachesTheDevServerAsAReset) {
  // Small socket buffers: the kernel takes little of the upload, and the
  // rest waits in the application, on disk, until the dev server reads.
  socket_buffers_of(256 * 1024);
  serve();
  start_app();
  session_ = share_web();
  ASSERT_TRUE(session_);
  const std::string dir = home_.path() + "/.cache/kestrav/spill";
  // A visitor's upload of 64 MiB and its end, as the relay sends them; the
  // Pong that follows comes once the application has taken all of it, so
  // nothing is added to the file once it has lost its bytes.
  ASSERT_TRUE(relay_upload(64 * kMiB, 64 * kMiB, true, 20s)) << "no Pong";
  EXPECT_GE(spill_files(app_->pid(), dir).bytes, 16 * kMiB) << "the upload never waited on disk";
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", app_->pid()), ec)) {
    if (std::filesystem::read_symlink(e.path(), ec).string().starts_with(dir + "/")) {
      platform::Fd file(::open(e.path().c_str(), O_WRONLY | O_CLOEXEC));
      EXPECT_TRUE(file) << std::strerror(errno);
      EXPECT_EQ(::ftruncate(file.get(), 0), 0);
    }
  }
  *go_ = true;
  EXPECT_TRUE(eventually([&] { return !to_end_->get().empty(); }, 10s));
  EXPECT_EQ(to_end_->get(), "Connection reset by peer (os error 104)");
  EXPECT_EQ(warnings(fmt::format("share stream reset, its data could not wait on disk: reading a "
                                 "spill file back failed (dir={} bound=1024 MiB free_floor=1024 "
                                 "MiB): Input/output error (os error 5)\n",
                                 dir)),
            1u)
      << app_output();
}

// A visitor's upload that the share's session ends in the middle of (the
// relay gone, the share stopped, while the dev server reads or before it
// has read anything): the dev server, reading to the end of its stream,
// sees a reset after what had come, never a clean end it could take for the
// whole upload; an upload whose end the relay had sent ends cleanly.
TEST_F(ShareSpillE2e, AnUploadCutByTheSessionsEndReachesTheDevServerAsAReset) {
  // Small socket buffers: an upload the dev server does not read waits in
  // the application.
  socket_buffers_of(256 * 1024);
  const char* reset = "Connection reset by peer (os error 104)";
  struct Case {
    const char* name;
    bool stop;     // the share is stopped; else the relay goes
    bool closed;   // the relay sent the upload's end before the session ended
    bool reading;  // the dev server reads as the upload comes; else after the end
    size_t upload;
    const char* ended;
  };
  const Case cases[] = {
      {"the relay goes", false, false, true, kMiB / 4, reset},
      {"the relay goes after the upload's end", false, true, true, kMiB, "a clean end"},
      {"the share is stopped", true, false, true, kMiB / 4, reset},
      {"the share is stopped before the dev server reads", true, false, false, 4 * kMiB, reset},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    relay_ = std::make_unique<ostrel_tunnel_test::TestRelay>(pki_, relay_options());
    serve();
    *go_ = c.reading;
    *to_end_ = std::string();
    start_app();
    session_ = share_web();
    ASSERT_TRUE(session_);
    ASSERT_TRUE(relay_upload(8 * kMiB, c.upload, c.closed, 10s)) << "no Pong";
    if (c.stop) {
      EXPECT_EQ(command("stop_public_share", {{"name", "web"}})["ok"], nullptr);
    } else {
      session_->drop();
    }
    *go_ = true;
    EXPECT_TRUE(eventually([&] { return !to_end_->get().empty(); }, 10s));
    EXPECT_EQ(to_end_->get(), c.ended);
    stop_app();
    dev_.reset();
  }
}

}  // namespace
}  // namespace kestrav_test
