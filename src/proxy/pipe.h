// Raw byte piping between two connected sockets, with a bounded capture of
// what passed in each direction. Used by the routing proxy and the capture
// forwarder once a connection's destination is known.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "platform/guarded.h"
#include "platform/net.h"
#include "platform/thread_pool.h"

namespace proxy {

/// Bytes copied per read.
inline constexpr size_t kPipeChunkBytes = 16384;
/// Bytes moved per call once a direction's capture is full: a kernel pipe's
/// default capacity.
inline constexpr size_t kSpliceBytes = 65536;
/// A capture stops growing once it holds this many bytes.
inline constexpr size_t kCaptureLimitBytes = 524288;

/// The bytes seen in one direction of a forwarded connection, shared between
/// the connection thread and its pipe thread.
class CaptureBuffer {
 public:
  /// Starts with `initial`, kept whole even beyond the limit.
  explicit CaptureBuffer(std::string initial = {});

  /// Appends as much of `bytes` as fits below kCaptureLimitBytes when fewer
  /// than that are held. Returns false once the capture is full. Panics with
  /// "capture poisoned".
  bool append(std::string_view bytes);

  /// Moves the captured bytes out, leaving the capture empty. Panics with
  /// "<what> poisoned" (e.g. "req capture poisoned").
  std::string take(std::string_view what);

 private:
  platform::Guarded<std::string> bytes_;
};

/// Copies `source` to `destination` in kPipeChunkBytes reads until end of
/// stream, a read error or a write error, capturing what it forwards. Then
/// shuts both sockets down in both directions (which ends the partner pipe of
/// the same connection) and closes them.
void pipe(platform::Fd source, platform::Fd destination, CaptureBuffer& capture);

/// Pipes both directions of a forwarded connection until one ends: client to
/// upstream on a thread of `threads` (with duplicated handles), upstream to
/// client on the calling thread. Returns after both have ended. On failure (a
/// handle could not be duplicated, or no thread could be started) both
/// sockets are closed and the error text is returned.
tl::expected<void, std::string> pipe_connection(platform::Fd client, platform::Fd upstream,
                                                const std::shared_ptr<CaptureBuffer>& request,
                                                const std::shared_ptr<CaptureBuffer>& response,
                                                platform::ThreadPool& threads = platform::ThreadPool::shared());

}  // namespace proxy
