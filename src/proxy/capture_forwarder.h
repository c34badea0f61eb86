// Capture forwarder: the local end of one public share. It listens on an
// ephemeral loopback port, forwards every connection to the route's
// development server on 127.0.0.1:<port> and records each one in the traffic
// log under the route's name, so public traffic shows up next to local
// traffic. It answers nothing itself and rewrites nothing but the Origin
// headers of the Next.js hot-reload path. It runs on the forwarding engine,
// beside the proxy and any other forwarder.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "proxy/engine.h"
#include "proxy/traffic_log.h"

namespace proxy {

struct ForwarderTimings {
  /// Pause of accepting after errors that more accepts cannot cure at once
  /// (out of descriptors or memory).
  std::chrono::milliseconds accept_backoff{50};
  /// Longest time a client may take to send its whole request head.
  std::chrono::milliseconds head_timeout{10'000};
};

/// The handle a share keeps. Dropping it stops nothing; `stop` ends the
/// forwarder. The engine must outlive it.
class CaptureForwarder {
 public:
  CaptureForwarder(Engine& engine, std::shared_ptr<Listener> listener)
      : engine_(&engine), listener_(std::move(listener)) {}

  /// The loopback port the forwarder listens on.
  uint16_t port() const { return listener_->port(); }

  /// Ends the forwarder: every open connection is shut down at once (each
  /// forwarded one is then recorded with what it captured), and the port
  /// refuses connections when this returns. Calling it again changes
  /// nothing. Not from one of the engine's loops.
  void stop() { engine_->close(*listener_); }

 private:
  Engine* engine_;
  std::shared_ptr<Listener> listener_;
};

/// Binds 127.0.0.1:0 and serves it on `engine`. Error: the bind or socket
/// error's text.
tl::expected<CaptureForwarder, std::string> start_capture_forwarder(Engine& engine,
                                                                    uint16_t target_port,
                                                                    std::string route_name,
                                                                    std::shared_ptr<TrafficLog> log,
                                                                    ForwarderTimings timings = {});

/// For a request on the hot-reload path "/_next/webpack-hmr" (anything may
/// follow), the bytes with every Origin header removed (the request line is
/// kept, whatever it reads like); other bytes as they are. `head` is the
/// parsed head of `bytes`.
std::string strip_hmr_origin(const RequestHead& head, std::string_view bytes);
/// The same for bytes not parsed yet.
std::string strip_hmr_origin(std::string_view bytes);

}  // namespace proxy
