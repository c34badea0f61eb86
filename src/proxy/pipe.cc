#include "proxy/pipe.h"

#include <algorithm>
#include <span>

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

void pipe(platform::Fd source, platform::Fd destination, CaptureBuffer& capture) {
  char buf[kPipeChunkBytes];
  // Only this pipe appends to its capture, so once it is full it stays full
  // and the lock need not be taken again.
  bool capturing = true;
  for (;;) {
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
                                                size_t thread_stack_bytes) {
  // On an early return every handle made so far closes with its Fd.
  auto client_in = client.duplicate();
  if (!client_in) return tl::unexpected(client_in.error());
  auto upstream_out = upstream.duplicate();
  if (!upstream_out) return tl::unexpected(upstream_out.error());
  auto client_extra = client.duplicate();
  if (!client_extra) return tl::unexpected(client_extra.error());
  auto upstream_extra = upstream.duplicate();
  if (!upstream_extra) return tl::unexpected(upstream_extra.error());

  auto thread = spawn_joinable_thread(
      [client_in = std::move(*client_in), upstream_out = std::move(*upstream_out),
       client_extra = std::move(*client_extra), upstream_extra = std::move(*upstream_extra),
       request]() mutable {
        pipe(std::move(client_in), std::move(upstream_out), *request);
        platform::shutdown_both(client_extra);
        platform::shutdown_both(upstream_extra);
      },
      thread_stack_bytes);
  if (!thread) return tl::unexpected(thread.error());

  pipe(std::move(upstream), std::move(client), *response);
  thread->join();
  return {};
}

}  // namespace proxy
