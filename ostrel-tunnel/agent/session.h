// The relay session: after a good greeting, the one TLS connection carries
// any number of streams, each bridged to a fresh TCP connection to the local
// address, plus heartbeats both ways.
#pragma once

#include <asio.hpp>
#include <memory>

#include "agent/agent.h"
#include "agent/tls_stream.h"

namespace ostrel_tunnel_agent {

/// Runs the session on `conn` until the relay fails or goes silent (an error
/// with the designed text) or a stop is requested (success). Every task and
/// local stream of the session is told to end before it returns, and the
/// connection is closed.
asio::awaitable<Result<void>> run_session(std::shared_ptr<TlsStream> conn,
                                          const AgentConfig& config, WatchReceiver<bool> stop);

}  // namespace ostrel_tunnel_agent
