// Capture forwarder: the local end of one public share. It listens on an
// ephemeral loopback port, forwards every connection to the route's
// development server on 127.0.0.1:<port> and records each one in the traffic
// log under the route's name, so public traffic shows up next to local
// traffic. It answers nothing itself and rewrites nothing but the Origin
// headers of the Next.js hot-reload path.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "platform/guarded.h"
#include "platform/net.h"
#include "proxy/traffic_log.h"

namespace proxy {

/// The open connections of one forwarder: per connection id, duplicates of
/// its sockets (the client's first, then the development server's), so that
/// `stop` can shut them all down.
struct ConnRegistry {
  std::map<uint64_t, std::vector<platform::Fd>> streams;
  uint64_t next_id = 0;
};
using SharedConnRegistry = std::shared_ptr<platform::Guarded<ConnRegistry>>;

struct ForwarderTimings {
  /// How long the accept thread waits for a connection before it looks at
  /// the stop flag again.
  std::chrono::milliseconds accept_poll{50};
  /// Pause after an accept error that more accepts cannot cure at once (out
  /// of descriptors or memory).
  std::chrono::milliseconds accept_backoff{50};
  /// Read time-out of the client while its request head is read.
  std::chrono::milliseconds head_timeout{10'000};
};

/// The handle a share keeps. Dropping it stops nothing: the accept thread
/// holds its own references; `stop` ends the forwarder.
class CaptureForwarder {
 public:
  CaptureForwarder(std::shared_ptr<std::atomic<bool>> stop_flag, SharedConnRegistry conns,
                   uint16_t port)
      : stop_flag_(std::move(stop_flag)), conns_(std::move(conns)), port_(port) {}

  /// The loopback port the forwarder listens on.
  uint16_t port() const { return port_; }

  /// Ends the forwarder: every open connection is shut down at once (each is
  /// then recorded with what it captured), and the listener closes within
  /// one accept poll. Calling it again changes nothing.
  void stop();

 private:
  std::shared_ptr<std::atomic<bool>> stop_flag_;
  SharedConnRegistry conns_;
  uint16_t port_;
};

/// Binds 127.0.0.1:0 and starts the accept thread. Error: the bind or socket
/// error's text.
tl::expected<CaptureForwarder, std::string> start_capture_forwarder(uint16_t target_port,
                                                                    std::string route_name,
                                                                    std::shared_ptr<TrafficLog> log,
                                                                    ForwarderTimings timings = {});

/// Whether an accept error is passing (the accept loop retries) rather than a
/// broken listener (the loop ends).
bool accept_error_is_transient(int err);

/// For a request on the hot-reload path "/_next/webpack-hmr" (anything may
/// follow), the bytes with every Origin header removed; other bytes as they
/// are.
std::string strip_hmr_origin(std::string bytes);

}  // namespace proxy
