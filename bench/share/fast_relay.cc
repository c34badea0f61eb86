/*
 * Carries bytes between visitors' TCP sockets and one agent's TLS connection as tagged frames.
 * Toward the agent, accept and reader threads append frames to outgoing_ and write to wake_, which
 * gets the TLS thread out of poll to encrypt them. Toward the visitors, the TLS thread decrypts
 * into pooled chunks, FrameSplitter cuts these into Pieces that share the chunk, and the copier
 * writes them to the sockets found in visitors_. mutex_ guards the queues, the visitor map and the
 * session flag; chunks_mutex_ guards the pool alone. Sockets are shut down before threads are
 * joined, because that ends their blocking calls.
 */
#include "fast_relay.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace share_bench {
namespace {

// Frame tags. On the wire a frame is the tag, a 4-byte big-endian body length and the body, which
// starts with an 8-byte stream id in the frames send_frame builds.
constexpr uint8_t kReady = 2, kOpen = 4, kData = 5, kClose = 6, kReset = 7, kPing = 8, kPong = 9;
constexpr size_t kChunk = 256 * 1024;  // decrypted bytes handed to the copier at once
// With the 8-byte stream id in front, a full Data body is exactly 65536 bytes.
constexpr size_t kMaxData = 65536 - 8;

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}
void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}
uint64_t get_u64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

// Linux takes at most 15 characters here. share_bench's role() counts CPU time as the relay's by
// the prefix "relay-", so new threads need it too.
void name_thread(const char* name) {
  pthread_setname_np(pthread_self(), name);
}

bool send_all(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a vanished visitor into an error return instead of a SIGPIPE that would
    // end the process.
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Reads exactly `size` plaintext bytes on a blocking connection.
bool ssl_read_exact(SSL* ssl, uint8_t* out, size_t size) {
  while (size > 0) {
    int n = SSL_read(ssl, out, static_cast<int>(size));
    // On a non-blocking socket "nothing yet" would also land here and count as failure, so
    // serve_agent calls this only before it sets O_NONBLOCK.
    if (n <= 0) return false;
    out += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Splits the agent's plaintext into frames across reads: Data bytes are
// handed on as views of the chunk they were decrypted into; other frames
// are gathered whole.
class FrameSplitter {
 public:
  template <typename OnData, typename OnFrame>
  void feed(const uint8_t* chunk, size_t size, OnData on_data, OnFrame on_frame) {
    // State lives in the members, so a frame may break off anywhere. A Data frame of length 108
    // with 40 payload bytes in this chunk yields a view of 40 and leaves left_ at 60; the next
    // chunk yields those 60 under the same id.
    size_t at = 0;
    while (at < size) {
      if (head_.size() < 5) {
        head_.push_back(chunk[at++]);
        if (head_.size() == 5) {
          left_ = uint32_t(head_[1]) << 24 | uint32_t(head_[2]) << 16 | uint32_t(head_[3]) << 8 |
                  head_[4];
          body_.clear();
          if (left_ == 0) finish(on_frame);
        }
        continue;
      }
      // The stream id is gathered byte by byte, since it too may straddle two chunks; left_ counts
      // it as part of the body.
      if (head_[0] == kData && body_.size() < 8) {
        body_.push_back(chunk[at++]);
        if (--left_ == 0) finish(on_frame);
        continue;
      }
      size_t n = std::min<size_t>(left_, size - at);
      if (head_[0] == kData) {
        on_data(get_u64(body_.data()), at, n);
      } else {
        body_.insert(body_.end(), chunk + at, chunk + at + n);
      }
      at += n;
      left_ -= n;
      if (left_ == 0) finish(on_frame);
    }
  }

 private:
  template <typename OnFrame>
  void finish(OnFrame on_frame) {
    // Data was already handed on piecemeal. Clearing head_ is what makes feed expect a new header;
    // body_ is emptied once that header is complete.
    if (head_[0] != kData) on_frame(head_[0], body_);
    head_.clear();
  }
  std::vector<uint8_t> head_;
  std::vector<uint8_t> body_;
  size_t left_ = 0;
};

}  // namespace

FastRelay::FastRelay(const std::string& chain_pem, const std::string& key_pem, std::string url)
    : url_(std::move(url)) {
  ctx_ = SSL_CTX_new(TLS_server_method());
  BIO* chain = BIO_new_mem_buf(chain_pem.data(), static_cast<int>(chain_pem.size()));
  X509* cert = PEM_read_bio_X509(chain, nullptr, nullptr, nullptr);
  BIO_free(chain);
  BIO* key_bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  BIO_free(key_bio);
  if (!cert || !key || SSL_CTX_use_certificate(ctx_, cert) != 1 ||
      SSL_CTX_use_PrivateKey(ctx_, key) != 1) {
    throw std::runtime_error("relay certificate");
  }
  // The context holds its own references by now, so these two are dropped.
  X509_free(cert);
  EVP_PKEY_free(key);
  // Partial writes let SSL_write report progress record by record, which serve_agent adds up in
  // sent.
  SSL_CTX_set_mode(ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  large_buffers(ctx_);

  auto tls = platform::listen_tcp("127.0.0.1", 0);
  auto pub = platform::listen_tcp("127.0.0.1", 0);
  if (!tls || !pub) throw std::runtime_error("relay listeners");
  tls_listener_ = std::move(*tls);
  public_listener_ = std::move(*pub);
  tls_port_ = platform::local_port(tls_listener_);
  public_port_ = platform::local_port(public_listener_);
  wake_ = platform::Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // Threads start last, as they use the listeners, wake_ and ctx_ at once.
  threads_.emplace_back([this] { accept_agents(); });
  threads_.emplace_back([this] { accept_visitors(); });
  threads_.emplace_back([this] { copy_to_visitors(); });
}

FastRelay::~FastRelay() {
  stopping_ = true;
  ::shutdown(tls_listener_.get(), SHUT_RDWR);
  ::shutdown(public_listener_.get(), SHUT_RDWR);
  {
    std::lock_guard lock(mutex_);
    // Ends a reader's recv and a copier's blocked send. Taking mutex_ after setting stopping_ also
    // means a copier that saw the old value is already waiting when notify_all comes.
    for (auto& [id, fd] : visitors_) ::shutdown(fd, SHUT_RDWR);
  }
  uint64_t one = 1;
  (void)::write(wake_.get(), &one, sizeof one);
  cv_.notify_all();
  for (auto& t : threads_) t.join();
  // No visitor thread starts any more.
  for (auto& t : visitor_threads_) t.join();
  // Dropping the pieces runs their deleters, which put the chunks back in free_chunks_, so this
  // has to precede the loop that frees them.
  pieces_.clear();
  for (uint8_t* p : free_chunks_) delete[] p;
  SSL_CTX_free(ctx_);
}

bool FastRelay::wait_session(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // session_ is never set back, so after the first session this returns true at once.
  return cv_.wait_for(lock, limit, [&] { return session_; });
}

std::shared_ptr<uint8_t> FastRelay::take_chunk() {
  uint8_t* raw = nullptr;
  {
    std::lock_guard lock(chunks_mutex_);
    if (!free_chunks_.empty()) {
      raw = free_chunks_.back();
      free_chunks_.pop_back();
    }
  }
  if (!raw) raw = new uint8_t[kChunk];
  // The deleter recycles instead of freeing, on whichever thread drops the last reference. It uses
  // this, so no chunk may outlive the relay.
  return std::shared_ptr<uint8_t>(raw, [this](uint8_t* p) {
    std::lock_guard lock(chunks_mutex_);
    free_chunks_.push_back(p);
  });
}

void FastRelay::send_frame(uint8_t tag, uint64_t id, const uint8_t* data, size_t size) {
  {
    // The whole frame is appended under one lock, or frames of different visitors would
    // interleave.
    std::lock_guard lock(mutex_);
    outgoing_.push_back(tag);
    put_u32(outgoing_, static_cast<uint32_t>(8 + size));
    put_u64(outgoing_, id);
    outgoing_.insert(outgoing_.end(), data, data + size);
  }
  uint64_t one = 1;
  (void)::write(wake_.get(), &one, sizeof one);
}

void FastRelay::accept_agents() {
  name_thread("relay-accept");
  while (!stopping_) {
    auto conn = platform::accept_tcp(tls_listener_);
    if (!conn) return;
    platform::set_nodelay(*conn);
    // One session at a time: it runs on this thread until it ends.
    serve_agent(std::move(*conn));
  }
}

void FastRelay::serve_agent(platform::Fd conn) {
  name_thread("relay-tls");
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, conn.get());
  std::vector<uint8_t> head(5);
  if (SSL_accept(ssl) != 1 || !ssl_read_exact(ssl, head.data(), 5)) {
    SSL_free(ssl);
    return;
  }
  std::vector<uint8_t> hello(uint32_t(head[1]) << 24 | uint32_t(head[2]) << 16 |
                             uint32_t(head[3]) << 8 | head[4]);
  // The agent's first frame must carry tag 1; its body is read only to get past it.
  if (head[0] != 1 || !ssl_read_exact(ssl, hello.data(), hello.size())) {
    SSL_free(ssl);
    return;
  }
  std::vector<uint8_t> ready{kReady};
  // The body is a 2-byte URL length and the URL: 22 characters give a body length of 24 and the
  // length bytes 0 and 22.
  put_u32(ready, static_cast<uint32_t>(2 + url_.size()));
  ready.push_back(static_cast<uint8_t>(url_.size() >> 8));
  ready.push_back(static_cast<uint8_t>(url_.size()));
  ready.insert(ready.end(), url_.begin(), url_.end());
  SSL_write(ssl, ready.data(), static_cast<int>(ready.size()));
  {
    std::lock_guard lock(mutex_);
    session_ = true;
  }
  cv_.notify_all();

  ::fcntl(conn.get(), F_SETFL, ::fcntl(conn.get(), F_GETFL) | O_NONBLOCK);
  FrameSplitter splitter;
  std::vector<uint8_t> pending;  // encrypted-to-be, taken from outgoing_
  size_t sent = 0;
  bool want_write = false;
  while (!stopping_) {
    // POLLOUT is asked for only after a blocked write; a socket with room would otherwise make
    // poll return at once, over and over.
    pollfd fds[2] = {{conn.get(), short(POLLIN | (want_write ? POLLOUT : 0)), 0},
                     {wake_.get(), POLLIN, 0}};
    // Bytes that TLS read ahead are not on the socket any more.
    const int wait = SSL_has_pending(ssl) ? 0 : 1000;
    if (::poll(fds, 2, wait) < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) {
      // Reading resets the eventfd, and must come before outgoing_ is taken: a frame queued after
      // the swap then signals again and is not left waiting.
      uint64_t n;
      (void)::read(wake_.get(), &n, sizeof n);
    }
    {
      std::lock_guard lock(mutex_);
      // New frames are taken only once the old batch is out, because OpenSSL expects a blocked
      // SSL_write to be repeated with the same data.
      if (sent == pending.size()) {
        pending.swap(outgoing_);
        outgoing_.clear();
        sent = 0;
      }
    }
    want_write = false;
    while (sent < pending.size()) {
      int n = SSL_write(ssl, pending.data() + sent, static_cast<int>(pending.size() - sent));
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      want_write = SSL_get_error(ssl, n) == SSL_ERROR_WANT_WRITE;
      break;
    }
    if (sent == pending.size()) {
      pending.clear();
      sent = 0;
    }
    // Decrypt what has arrived into one chunk, then hand its Data bytes on.
    std::shared_ptr<uint8_t> chunk = take_chunk();
    size_t filled = 0;
    bool ended = false;
    while (filled < kChunk) {
      int n = SSL_read(ssl, chunk.get() + filled, static_cast<int>(kChunk - filled));
      if (n > 0) {
        filled += static_cast<size_t>(n);
        continue;
      }
      int err = SSL_get_error(ssl, n);
      // Any other error, the agent's orderly close included, ends the session, but only after the
      // bytes already decrypted are handed on below.
      ended = err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE;
      break;
    }
    std::vector<Piece> pieces;
    splitter.feed(
        chunk.get(), filled,
        [&](uint64_t id, size_t offset, size_t size) {
          pieces.push_back(Piece{id, chunk, offset, size, false});
        },
        [&](uint8_t tag, const std::vector<uint8_t>& body) {
          // send_frame locks mutex_, so feed has to run without it.
          if (tag == kPing) send_frame(kPong, 0, nullptr, 0);
          if ((tag == kClose || tag == kReset) && body.size() >= 8) {
            // Close travels in the same queue as the data, which keeps it behind the stream's last
            // bytes.
            pieces.push_back(Piece{get_u64(body.data()), nullptr, 0, 0, true});
          }
        });
    if (!pieces.empty()) {
      {
        std::lock_guard lock(mutex_);
        for (auto& p : pieces) pieces_.push_back(std::move(p));
      }
      cv_.notify_all();
    }
    if (ended) break;
  }
  SSL_free(ssl);
}

void FastRelay::accept_visitors() {
  name_thread("relay-accept");
  while (!stopping_) {
    auto conn = platform::accept_tcp(public_listener_);
    if (!conn) return;
    platform::set_nodelay(*conn);
    uint64_t id;
    int fd = conn->release();
    {
      std::lock_guard lock(mutex_);
      // Ids are never reused, so a late piece cannot reach a newer visitor. The socket is
      // registered before Open is queued, so the answer finds it.
      id = next_id_++;
      visitors_[id] = fd;
    }
    // Open goes out before any of the visitor's bytes.
    std::vector<uint8_t> open{kOpen};
    put_u32(open, 8);
    put_u64(open, id);
    {
      std::lock_guard lock(mutex_);
      outgoing_.insert(outgoing_.end(), open.begin(), open.end());
    }
    uint64_t one = 1;
    (void)::write(wake_.get(), &one, sizeof one);
    std::lock_guard lock(mutex_);
    visitor_threads_.emplace_back([this, id, fd] { read_visitor(id, fd); });
  }
}

void FastRelay::read_visitor(uint64_t id, int fd) {
  name_thread("relay-up");
  std::vector<uint8_t> buf(kMaxData);
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    send_frame(kData, id, buf.data(), static_cast<size_t>(n));
  }
  // The visitor has finished sending, but its socket stays open for the answer.
  send_frame(kClose, id, nullptr, 0);
}

void FastRelay::copy_to_visitors() {
  name_thread("relay-copy");
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    cv_.wait(lock, [&] { return stopping_ || !pieces_.empty(); });
    std::deque<Piece> batch;
    // Taking the whole queue lets the TLS thread go on adding pieces while this thread blocks in
    // send without the lock.
    batch.swap(pieces_);
    lock.unlock();
    for (const Piece& p : batch) {
      int fd = -1;
      {
        std::lock_guard find(mutex_);
        auto it = visitors_.find(p.id);
        if (it != visitors_.end()) fd = it->second;
      }
      if (fd < 0) continue;
      if (p.close) {
        ::shutdown(fd, SHUT_WR);
        continue;
      }
      send_all(fd, p.buffer.get() + p.offset, p.size);
    }
    // batch is destroyed after this, so chunk deleters lock chunks_mutex_ while mutex_ is held.
    // Never take the two in the opposite order.
    lock.lock();
  }
}

}  // namespace share_bench
