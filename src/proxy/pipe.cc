#include "proxy/pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <semaphore>
#include <span>

#include "platform/os_error.h"
#include "platform/panic.h"

namespace proxy {

CaptureBuffer::CaptureBuffer(std::string initial) : bytes_("capture", std::move(initial)) {}

bool CaptureBuffer::append(std::string_view bytes) {
  bool room = false;
  bool locked = bytes_.try_with([&](std::string& held) {
    if (held.size() < kCaptureLimitBytes) {
      held.append(bytes.substr(0, std::min(bytes.size(), kCaptureLimitBytes - held.size())));
    }
    room = held.size() < kCaptureLimitBytes;
  });
  if (!locked) platform::panic("capture poisoned");
  return room;
}

std::string CaptureBuffer::take(std::string_view what) {
  std::string out;
  if (!bytes_.try_with([&](std::string& held) { out.swap(held); })) {
    platform::panic(std::string(what) + " poisoned");
  }
  return out;
}

namespace {

// Moves bytes from `source` to `destination` through a kernel pipe, without
// copying them into this process, until end of stream or an error. Returns
// false, having moved nothing, when no kernel pipe could be made.
bool splice_all(const platform::Fd& source, const platform::Fd& destination) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  platform::Fd out(fds[0]), in(fds[1]);
  for (;;) {
    ssize_t n = ::splice(source.get(), nullptr, in.get(), nullptr, kSpliceBytes, SPLICE_F_MOVE);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    while (n > 0) {
      ssize_t m = ::splice(out.get(), nullptr, destination.get(), nullptr, static_cast<size_t>(n),
                           SPLICE_F_MOVE);
      if (m < 0 && errno == EINTR) continue;
      if (m <= 0) return true;
      n -= m;
    }
  }
}

}  // namespace

void pipe(platform::Fd source, platform::Fd destination, CaptureBuffer& capture) {
  char buf[kPipeChunkBytes];
  // Only this pipe appends to its capture, so once it is full it stays full
  // and the lock need not be taken again.
  bool capturing = true;
  for (;;) {
    // Once nothing more is captured, the bytes need not pass through here.
    if (!capturing && splice_all(source, destination)) break;
    auto n = platform::read_some(source, std::span<char>(buf, sizeof buf));
    if (!n || *n == 0) break;
    std::string_view chunk(buf, *n);
    if (capturing) capturing = capture.append(chunk);
    if (!platform::write_all(destination, chunk)) break;
  }
  platform::shutdown_both(source);
  platform::shutdown_both(destination);
}

tl::expected<void, std::string> pipe_connection(platform::Fd client, platform::Fd upstream,
                                                const std::shared_ptr<CaptureBuffer>& request,
                                                const std::shared_ptr<CaptureBuffer>& response,
                                                platform::ThreadPool& threads) {
  // On an early return every handle made so far closes with its Fd.
  auto client_in = client.duplicate();
  if (!client_in) return tl::unexpected(client_in.error());
  auto upstream_out = upstream.duplicate();
  if (!upstream_out) return tl::unexpected(upstream_out.error());
  auto client_extra = client.duplicate();
  if (!client_extra) return tl::unexpected(client_extra.error());
  auto upstream_extra = upstream.duplicate();
  if (!upstream_extra) return tl::unexpected(upstream_extra.error());

  // Released by the pipe thread once it has closed all its handles.
  auto done = std::make_shared<std::binary_semaphore>(0);
  bool started =
      threads.run([client_in = std::move(*client_in), upstream_out = std::move(*upstream_out),
                   client_extra = std::move(*client_extra),
                   upstream_extra = std::move(*upstream_extra), request, done]() mutable {
        struct Release {
          std::binary_semaphore& s;
          ~Release() { s.release(); }
        } release{*done};
        pipe(std::move(client_in), std::move(upstream_out), *request);
        platform::shutdown_both(client_extra);
        platform::shutdown_both(upstream_extra);
        client_extra.reset();
        upstream_extra.reset();
      });
  if (!started) return tl::unexpected(platform::os_error_text(EAGAIN));

  pipe(std::move(upstream), std::move(client), *response);
  done->acquire();
  return {};
}

}  // namespace proxy
