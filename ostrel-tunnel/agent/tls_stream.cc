/*
 * Runs a TLS client whose records pass through memory buffers instead of straight to the socket.
 * OpenSSL takes ciphertext from in_ and appends its output to out_ through a custom BIO, while the
 * coroutines and composed operations carry those buffers to and from the socket. A step function
 * says what is needed next and is asked again after each socket operation or wait. The handshake
 * comes first, since it puts the SSL object into client mode.
 */
#include "agent/tls_stream.h"

#include <openssl/err.h>

#include <asio/ssl/error.hpp>
#include <cstring>
#include <stdexcept>

namespace ostrel_tunnel_agent {

namespace {

using asio::experimental::as_tuple;

// Socket reads take up to this much at a time: several full records.
constexpr size_t kInputBuffer = 128 * 1024;

}  // namespace

BIO_METHOD* TlsStream::bio_method() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "relay buffers");
    BIO_meth_set_read(m, &TlsStream::bio_read);
    BIO_meth_set_write(m, &TlsStream::bio_write);
    BIO_meth_set_ctrl(m, &TlsStream::bio_ctrl);
    BIO_meth_set_create(m, [](BIO* bio) {
      BIO_set_init(bio, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

int TlsStream::bio_read(BIO* bio, char* out, int len) {
  auto* s = static_cast<TlsStream*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  const size_t avail = s->in_end_ - s->in_begin_;
  if (avail == 0) {
    // The retry flag with -1 makes OpenSSL report SSL_ERROR_WANT_READ, so an empty buffer asks for
    // more input instead of counting as a failure.
    BIO_set_retry_read(bio);
    return -1;
  }
  const size_t n = std::min(avail, static_cast<size_t>(len));
  std::memcpy(out, s->in_.data() + s->in_begin_, n);
  s->in_begin_ += n;
  return static_cast<int>(n);
}

int TlsStream::bio_write(BIO* bio, const char* in, int len) {
  auto* s = static_cast<TlsStream*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  // Takes everything at once, so sealing never has to wait for the socket.
  s->out_.insert(s->out_.end(), in, in + len);
  return len;
}

long TlsStream::bio_ctrl(BIO* bio, int cmd, long, void*) {
  auto* s = static_cast<TlsStream*>(BIO_get_data(bio));
  if (cmd == BIO_CTRL_FLUSH) return 1;  // the stream's flush does the writing
  if (cmd == BIO_CTRL_PENDING) return static_cast<long>(s->in_end_ - s->in_begin_);
  if (cmd == BIO_CTRL_WPENDING) return static_cast<long>(s->out_.size());
  return 0;
}

TlsStream::TlsStream(const executor_type& ex, asio::ssl::context& ctx)
    : socket_(ex), in_(kInputBuffer), write_done_(ex, asio::steady_timer::time_point::max()) {
  ssl_ = SSL_new(ctx.native_handle());
  BIO* bio = ssl_ ? BIO_new(bio_method()) : nullptr;
  if (!bio) {
    SSL_free(ssl_);
    throw std::bad_alloc();
  }
  BIO_set_data(bio, this);
  // The SSL object takes over the one BIO reference for both directions, so SSL_free releases the
  // BIO too.
  SSL_set_bio(ssl_, bio, bio);
  // A renegotiation would need writes to wait for reads; TLS 1.3 has none,
  // and a TLS 1.2 relay's request is declined.
  SSL_set_options(ssl_, SSL_OP_NO_RENEGOTIATION);
}

TlsStream::~TlsStream() {
  SSL_free(ssl_);
}

std::error_code TlsStream::failure(int ssl_error) {
  if (ssl_error == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  // Reports the oldest queued error and drops the rest. SSL_get_error must have run before this,
  // as it consults the same queue.
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e != 0) return {static_cast<int>(e), asio::error::get_ssl_category()};
  return asio::ssl::error::unspecified_system_error;
}

std::error_code TlsStream::input_failed(const std::error_code& ec) {
  // The socket ended where TLS wanted more: the peer sent no close_notify.
  return ec == asio::error::eof ? std::error_code(asio::ssl::error::stream_truncated) : ec;
}

// Moves unread bytes to the front so that the free space is one run: with 10 to 30 unread, they
// move to 0 to 20 and new input lands at 20.
asio::mutable_buffer TlsStream::input_space() {
  if (in_begin_ == in_end_) {
    in_begin_ = in_end_ = 0;
  } else if (in_begin_ > 0) {
    std::memmove(in_.data(), in_.data() + in_begin_, in_end_ - in_begin_);
    in_end_ -= in_begin_;
    in_begin_ = 0;
  }
  return asio::buffer(in_.data() + in_end_, in_.size() - in_end_);
}

asio::const_buffer TlsStream::begin_write() {
  writing_ = true;
  // TLS may append to out_ during the socket write and reallocate it, so the bytes in transit stay
  // in flight_, untouched until end_write.
  std::swap(out_, flight_);
  return asio::buffer(flight_);
}

void TlsStream::end_write(const std::error_code& ec) {
  flight_.clear();
  writing_ = false;
  if (ec && !write_error_) write_error_ = ec;
  // Woken flushes run flush_step again, which needs writing_ and write_error_ already up to date.
  write_done_.cancel();
}

std::error_code TlsStream::seal(std::span<const uint8_t> bytes) {
  if (write_error_) return write_error_;
  while (!bytes.empty()) {
    // SSL_get_error looks at this thread's error queue, where a leftover from an earlier call
    // would pass for a failure of this one.
    ERR_clear_error();
    size_t n = 0;
    if (SSL_write_ex(ssl_, bytes.data(), bytes.size(), &n) != 1) {
      return failure(SSL_get_error(ssl_, 0));
    }
    bytes = bytes.subspan(n);
  }
  return {};
}

TlsStream::Next TlsStream::flush_step(std::error_code& ec) const {
  if (write_error_) {
    ec = write_error_;
    return Next::complete;
  }
  if (writing_) return Next::wait_writer;
  return out_.empty() ? Next::complete : Next::write_socket;
}

TlsStream::Next TlsStream::read_step(asio::mutable_buffer buf, size_t& done, std::error_code& ec) {
  auto* out = static_cast<uint8_t*>(buf.data());
  while (done < buf.size()) {
    if (read_error_) {
      // With 60 bytes decrypted before the close_notify, this read returns 60 and the next one
      // returns eof.
      if (done == 0) ec = read_error_;
      return Next::complete;
    }
    ERR_clear_error();
    size_t got = 0;
    if (SSL_read_ex(ssl_, out + done, buf.size() - done, &got) == 1) {
      done += got;
      continue;
    }
    const int err = SSL_get_error(ssl_, 0);
    if (err != SSL_ERROR_WANT_READ) {
      read_error_ = failure(err);
      continue;
    }
    if (done > 0) return Next::complete;
    // What TLS wrote while reading (an alert, a key update) goes out first,
    // unless a write is under way, which then takes it along.
    if (!out_.empty() && !writing_ && !write_error_) return Next::write_socket;
    return Next::read_socket;
  }
  return Next::complete;
}

asio::awaitable<std::error_code> TlsStream::flush() {
  auto token = as_tuple(asio::use_awaitable);
  auto [ec, n] = co_await asio::async_compose<decltype(token), void(std::error_code, std::size_t)>(
      IoOp{this, false}, token, socket_);
  co_return ec;
}

asio::awaitable<std::error_code> TlsStream::handshake() {
  SSL_set_connect_state(ssl_);
  for (;;) {
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl_);
    std::error_code failed;
    bool want_read = false;
    if (r != 1) {
      const int err = SSL_get_error(ssl_, r);
      if (err == SSL_ERROR_WANT_READ) {
        want_read = true;
      } else {
        failed = failure(err);
      }
    }
    // Sent whatever the outcome: success can leave the client's last handshake message here,
    // failure an alert. A TLS failure takes precedence over a write error.
    if (!out_.empty()) {
      std::error_code written = co_await flush();
      if (!failed) failed = written;
    }
    if (failed) co_return failed;
    if (!want_read) co_return std::error_code{};
    auto [ec, n] = co_await socket_.async_read_some(input_space(), as_tuple(asio::use_awaitable));
    if (ec) co_return input_failed(ec);
    input_arrived(n);
  }
}

}  // namespace ostrel_tunnel_agent
