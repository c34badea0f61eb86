// The relay connection's TLS client: OpenSSL over a TCP socket through
// buffers of its own instead of a 17 KiB pair. Writes are sealed (encrypted
// into the output buffer) and then flushed with one socket write, so that a
// batch of frames leaves as many TLS records in one system call; reads take
// whatever the socket holds, up to the input buffer's size, and decrypt
// record after record from it. One strand drives it: one read and one
// write (seal then flush) may be under way at a time, as on a socket.
#pragma once

#include <openssl/ssl.h>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl/context.hpp>
#include <cstdint>
#include <span>
#include <system_error>
#include <vector>

namespace ostrel_tunnel_agent {

class TlsStream {
 public:
  using executor_type = asio::any_io_executor;

  /// A client with the settings of `ctx` over a socket not yet connected.
  TlsStream(const executor_type& ex, asio::ssl::context& ctx);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  executor_type get_executor() { return socket_.get_executor(); }
  asio::ip::tcp::socket& next_layer() { return socket_; }
  SSL* native_handle() { return ssl_; }

  /// The client handshake on the connected socket; any alert it produced has
  /// been sent when it fails.
  asio::awaitable<std::error_code> handshake();

  /// Encrypts `bytes` into the output buffer as TLS records (a record holds
  /// up to 16 KiB; every call starts a new one). Nothing reaches the socket
  /// until `flush`. Fails when TLS has failed or an earlier write did.
  std::error_code seal(std::span<const uint8_t> bytes);
  /// Bytes sealed and not yet handed to the socket.
  size_t pending_output() const { return out_.size(); }
  /// Writes everything sealed so far (also what a read produced, such as an
  /// alert), waiting for a write already under way. The first failure sticks:
  /// every later seal and flush reports it.
  asio::awaitable<std::error_code> flush();

  /// Asio's stream operations, for the frame codec. A read delivers what is
  /// decrypted, at most the buffer's size: the peer's close_notify is
  /// `asio::error::eof`, a connection that ends without it
  /// `asio::ssl::error::stream_truncated`. A write seals the whole buffer
  /// sequence (at most 256 KiB of it) and flushes it.
  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token);
  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token);

 private:
  enum class Next { complete, read_socket, write_socket, wait_writer };
  struct IoOp;

  // Decrypts into `buf` past `done`; says what the read needs next.
  Next read_step(asio::mutable_buffer buf, size_t& done, std::error_code& ec);
  // What a flush needs next; `ec` is set when it completes with an error.
  Next flush_step(std::error_code& ec) const;
  asio::mutable_buffer input_space();
  void input_arrived(size_t n) { in_end_ += n; }
  static std::error_code input_failed(const std::error_code& ec);
  // Hands the sealed bytes to a socket write, and takes that write back.
  asio::const_buffer begin_write();
  void end_write(const std::error_code& ec);
  std::error_code failure(int ssl_error);

  // OpenSSL's view of the buffers.
  static BIO_METHOD* bio_method();
  static int bio_read(BIO* bio, char* out, int len);
  static int bio_write(BIO* bio, const char* in, int len);
  static long bio_ctrl(BIO* bio, int cmd, long num, void* ptr);

  asio::ip::tcp::socket socket_;
  SSL* ssl_ = nullptr;
  std::vector<uint8_t> in_;  // received, not yet taken by TLS: [in_begin_, in_end_)
  size_t in_begin_ = 0, in_end_ = 0;
  std::vector<uint8_t> out_;     // sealed, waiting for the socket
  std::vector<uint8_t> flight_;  // being written to the socket
  bool writing_ = false;
  std::error_code write_error_;
  std::error_code read_error_;     // held back while a read delivered bytes
  asio::steady_timer write_done_;  // cancelled when a socket write ends
};

// A read or a flush. A read decrypts what the input holds into `buf`; with
// nothing to deliver it sends what TLS itself wrote (unless a write is
// under way, which takes it along) and reads the socket. A flush waits
// while another write is under way, then writes the sealed bytes until none
// are left, and reports `done` bytes. A failure of the seal before it
// (`sealing`) completes it at once.
struct TlsStream::IoOp {
  TlsStream* s;
  bool read;
  asio::mutable_buffer buf;
  size_t done = 0;
  std::error_code sealing;
  enum { start, reading, writing, waiting } state = start;

  template <typename Self>
  void operator()(Self& self, std::error_code ec = {}, std::size_t n = 0) {
    if (state == start && sealing) return finish(self, sealing);
    if (state == waiting &&
        self.get_cancellation_state().cancelled() != asio::cancellation_type::none) {
      return finish(self, asio::error::operation_aborted);
    }
    if (state == reading) {
      if (ec) return finish(self, input_failed(ec));
      s->input_arrived(n);
    } else if (state == writing) {
      s->end_write(ec);
      if (ec) return finish(self, ec);
    }
    std::error_code failed;
    const Next next = read ? s->read_step(buf, done, failed) : s->flush_step(failed);
    if (next == Next::read_socket) {
      state = reading;
      s->socket_.async_read_some(s->input_space(), std::move(self));
    } else if (next == Next::write_socket) {
      state = writing;
      asio::async_write(s->socket_, s->begin_write(), std::move(self));
    } else if (next == Next::wait_writer) {
      state = waiting;
      s->write_done_.async_wait(std::move(self));
    } else {
      finish(self, failed);
    }
  }

  // Completes, never inside the initiating call: from a posted call on the
  // handler's executor when nothing has been waited for yet.
  template <typename Self>
  void finish(Self& self, std::error_code ec) {
    const size_t n = ec ? 0 : done;
    if (state != start) return self.complete(ec, n);
    auto ex = asio::get_associated_executor(self, s->get_executor());
    asio::post(s->get_executor(), asio::bind_executor(ex, [self = std::move(self), ec,
                                                           n]() mutable { self.complete(ec, n); }));
  }
};

template <typename MutableBuffers, typename Token>
auto TlsStream::async_read_some(const MutableBuffers& buffers, Token&& token) {
  asio::mutable_buffer first;
  for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
       ++it) {
    if (asio::mutable_buffer b(*it); b.size() > 0) {
      first = b;
      break;
    }
  }
  return asio::async_compose<Token, void(std::error_code, std::size_t)>(IoOp{this, true, first},
                                                                        token, socket_);
}

template <typename ConstBuffers, typename Token>
auto TlsStream::async_write_some(const ConstBuffers& buffers, Token&& token) {
  constexpr size_t kMaxWrite = 256 * 1024;
  size_t sealed = 0;
  std::error_code ec;
  for (auto it = asio::buffer_sequence_begin(buffers);
       it != asio::buffer_sequence_end(buffers) && sealed < kMaxWrite && !ec; ++it) {
    asio::const_buffer b(*it);
    const size_t n = std::min(b.size(), kMaxWrite - sealed);
    if (n == 0) continue;
    ec = seal({static_cast<const uint8_t*>(b.data()), n});
    if (!ec) sealed += n;
  }
  return asio::async_compose<Token, void(std::error_code, std::size_t)>(
      IoOp{this, false, {}, sealed, ec}, token, socket_);
}

}  // namespace ostrel_tunnel_agent
