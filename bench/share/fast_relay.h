// A relay for the share benchmark that is not the limit of what it
// measures: TLS toward the agent on one thread ("relay-tls": decrypts,
// splits frames, encrypts the few frames it sends), and the copying of
// stream bytes to the visitors' sockets on another ("relay-copy"). Each
// visitor's connection to the public port is one stream; its request is
// read on a thread of its own ("relay-up"). One agent session at a time;
// blocking sockets and plain threads, on 127.0.0.1.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"

namespace share_bench {

/// TLS reads that take whatever the socket holds, up to 256 KiB, instead of
/// one record (and two system calls) at a time: for every TLS end of the
/// benchmark, the plain stream's included.
inline void large_buffers(SSL_CTX* ctx) {
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_default_read_buffer_len(ctx, 256 * 1024);
}

class FastRelay {
 public:
  /// Serves TLS with the PEM certificate chain and key, granting `url`.
  FastRelay(const std::string& chain_pem, const std::string& key_pem, std::string url);
  ~FastRelay();
  FastRelay(const FastRelay&) = delete;
  FastRelay& operator=(const FastRelay&) = delete;

  uint16_t tls_port() const { return tls_port_; }
  uint16_t public_port() const { return public_port_; }
  /// Waits until an agent has been granted its URL.
  bool wait_session(std::chrono::milliseconds limit);

 private:
  // Stream bytes decrypted on the TLS thread, for the copier.
  struct Piece {
    uint64_t id = 0;
    std::shared_ptr<uint8_t> buffer;  // the whole decrypted chunk
    size_t offset = 0, size = 0;
    bool close = false;  // the agent's Close or Reset for the stream
  };

  void accept_agents();
  void serve_agent(platform::Fd conn);
  void accept_visitors();
  void read_visitor(uint64_t id, int fd);
  void copy_to_visitors();
  // A buffer for decrypted bytes: one the copier is done with, or a new
  // one (never cleared: it is written before it is read).
  std::shared_ptr<uint8_t> take_chunk();
  // Queues a frame for the agent and wakes the TLS thread.
  void send_frame(uint8_t tag, uint64_t id, const uint8_t* data, size_t size);

  SSL_CTX* ctx_ = nullptr;
  std::string url_;
  platform::Fd tls_listener_, public_listener_, wake_;
  uint16_t tls_port_ = 0, public_port_ = 0;
  std::atomic<bool> stopping_{false};

  std::mutex mutex_;
  std::condition_variable cv_;
  bool session_ = false;
  std::vector<uint8_t> outgoing_;  // encoded frames for the agent
  std::deque<Piece> pieces_;
  std::map<uint64_t, int> visitors_;  // stream id -> visitor socket
  uint64_t next_id_ = 1;

  std::mutex chunks_mutex_;
  std::vector<uint8_t*> free_chunks_;
  std::vector<std::thread> threads_;          // the accept and copy threads
  std::vector<std::thread> visitor_threads_;  // guarded by mutex_
};

}  // namespace share_bench
