/*
 * Plays the relay's side for an agent under test: accepts a connection, does the TLS handshake,
 * reads the Hello and greets as the options say. After a Ready the connection becomes a session
 * whose read loop logs frames and hands those of a known stream to its inbox, while a separate
 * coroutine writes queued frames. Tests block in `wait_session` and then run stream calls on the
 * relay's thread, since the stream table is used without a lock. Logs and session lists are shared
 * with test threads under a mutex.
 */
#include "test_relay.h"

#include <asio/experimental/as_tuple.hpp>

namespace ostrel_tunnel_test {

using asio::experimental::as_tuple;
using ostrel_tunnel_agent::make_queue;
using ostrel_tunnel_agent::QueueReceiver;

namespace {
constexpr size_t kInbox = 1 << 20;  // a test relay never holds back the agent
}

// The connection comes as a bare pointer and writes go through it, so keep the connection for as
// long as the stream sends.
RelayStream::RelayStream(const asio::any_io_executor& ex, uint64_t id, RelayConn* conn)
    : id_(id), conn_(conn) {
  auto [tx, rx] = make_queue<sh::Frame>(ex, kInbox);
  inbox_tx_ = std::move(tx);
  inbox_rx_ = std::move(rx);
}

// No value means a Close, a Reset or the end of the connection; `reset_` tells a Reset from the
// others. An empty Data frame is returned as empty bytes, not as an end.
asio::awaitable<std::optional<sh::Bytes>> RelayStream::read() {
  for (;;) {
    auto frame = co_await inbox_rx_.take();
    if (!frame) co_return std::nullopt;
    if (const auto* data = frame->get_if<sh::Data>()) co_return data->bytes;
    if (frame->is<sh::Reset>()) reset_ = true;
    co_return std::nullopt;
  }
}

// Splits the bytes into frames of at most `kMaxData`: one byte more than twice that makes three
// frames, the last with a single byte. Empty input sends nothing and succeeds. On false, earlier
// pieces may already have been handed over.
asio::awaitable<bool> RelayStream::write(std::string_view bytes) {
  while (!bytes.empty()) {
    size_t n = std::min(bytes.size(), sh::kMaxData);
    // Named, not a temporary: g++ 12 mishandles converted temporaries in a
    // co_await expression.
    sh::Frame data = sh::Data{id_, sh::Bytes::copy_of(bytes.substr(0, n))};
    bool sent = co_await conn_->send(std::move(data));
    if (!sent) co_return false;
    bytes.remove_prefix(n);
  }
  co_return true;
}

// Sends one frame without splitting, so the caller has to keep within the frame limit that `write`
// observes.
asio::awaitable<bool> RelayStream::write_shared(sh::Bytes bytes) {
  sh::Frame data = sh::Data{id_, std::move(bytes)};
  co_return co_await conn_->send(std::move(data));
}

// The stream stays in the connection's table, so what the agent still sends can be read after
// this.
asio::awaitable<bool> RelayStream::close() {
  sh::Frame close = sh::Close{id_};
  co_return co_await conn_->send(std::move(close));
}

RelayConn::RelayConn(Tls tls) : tls_(std::move(tls)) {}

asio::awaitable<std::shared_ptr<RelayStream>> RelayConn::open(uint64_t id) {
  auto stream = std::make_shared<RelayStream>(co_await asio::this_coro::executor, id, this);
  // Entered before the Open goes out, so that the agent's first answer finds its stream. Reusing
  // an id replaces the earlier stream in the table.
  streams_[id] = stream;
  sh::Frame open = sh::Open{id};
  co_await send(std::move(open));
  co_return stream;
}

// Closes the TCP socket beneath TLS without a TLS shutdown, so the agent sees an abrupt end. It is
// posted because the socket is in use on the io thread, and `self` keeps the connection alive
// until then.
void RelayConn::drop() {
  asio::post(tls_.get_executor(), [self = shared_from_this()] {
    std::error_code ignored;
    self->tls_.next_layer().close(ignored);
  });
}

std::vector<Received> RelayConn::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

size_t RelayConn::pings() const {
  std::lock_guard lock(mutex_);
  return pings_;
}

bool RelayConn::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

// The session's single writer: Asio allows one composed write on a stream at a time, and frames
// must not interleave. It runs detached, so `self` keeps `tls_` alive until the queue ends or a
// write fails.
asio::awaitable<void> RelayConn::writer(QueueReceiver<sh::Frame> rx) {
  auto self = shared_from_this();
  for (;;) {
    auto frame = co_await rx.take();
    if (!frame) break;
    auto written = co_await sh::Frame::write(*frame, tls_);
    if (!written) break;
  }
}

asio::awaitable<void> RelayConn::serve(bool answer_pings, bool silent, bool reading) {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  auto [tx, rx] = make_queue<sh::Frame>(ex, 512);
  // Set before the first wait, so a test coroutine on this thread that got the session from
  // `wait_session` finds the queue in place.
  out_ = std::move(tx);
  asio::co_spawn(ex, writer(std::move(rx)), asio::detached);
  if (!reading) {
    // Sends what it is told to, and never reads, until the relay goes.
    asio::steady_timer forever(ex, asio::steady_timer::time_point::max());
    // Nothing here cancels the timer, so in this mode `drop` closes the socket but `closed_` is
    // not set.
    co_await forever.async_wait(as_tuple(asio::use_awaitable));
    co_return;
  }
  sh::PayloadPool payloads;
  for (;;) {
    sh::PayloadPool* pool = &payloads;
    auto read = co_await sh::Frame::read(tls_, pool);
    if (!read || !*read) break;
    sh::Frame& frame = **read;
    uint64_t id = 0;
    if (auto* d = frame.get_if<sh::Data>()) id = d->id;
    if (auto* c = frame.get_if<sh::Close>()) id = c->id;
    if (auto* r = frame.get_if<sh::Reset>()) id = r->id;
    {
      // The lock ends before the awaits below; held across one, it could block the test threads
      // and this thread itself. Logging comes before delivery, so a frame read from a stream is
      // already in `received`.
      std::lock_guard lock(mutex_);
      Received rec{frame.tag(), id, {}, 0};
      if (auto* d = frame.get_if<sh::Data>()) {
        rec.size = d->bytes.size();
        // Keeps a short prefix to bound the log's memory; `size` has the full length.
        rec.bytes = std::string(d->bytes.view().substr(0, 256));
      }
      received_.push_back(std::move(rec));
      if (frame.is<sh::Ping>()) ++pings_;
    }
    if (frame.is<sh::Ping>() && answer_pings && !silent) {
      sh::Frame pong = sh::Pong{};
      co_await send(std::move(pong));
    }
    if (frame.is<sh::Data>() || frame.is<sh::Close>() || frame.is<sh::Reset>()) {
      auto it = streams_.find(id);
      if (it != streams_.end()) {
        // Moves the frame away, so it must be the last use. Frames for an unknown id are only
        // logged.
        co_await it->second->inbox_tx_.put(std::move(frame));
      }
    }
  }
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  // Dropping the senders ends the waits of pending stream reads and, through `out_`, the writer.
  for (auto& [id, stream] : streams_) stream->inbox_tx_.reset();
  out_.reset();
  std::error_code ignored;
  tls_.next_layer().close(ignored);
}

TestRelay::TestRelay(const TestPki& pki, RelayOptions options)
    : ctx_(asio::ssl::context::tls_server),
      acceptor_(thread_.io(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
      options_(std::move(options)) {
  ctx_.use_certificate_chain(asio::buffer(pki.server_chain_pem));
  ctx_.use_private_key(asio::buffer(pki.server_key_pem), asio::ssl::context::pem);
  endpoint_ = acceptor_.local_endpoint();
  asio::co_spawn(thread_.io(), accept_loop(), asio::detached);
}

TestRelay::~TestRelay() {
  asio::post(thread_.io(), [this] {
    std::error_code ignored;
    acceptor_.close(ignored);
  });
  thread_.stop();
}

// Affects connections accepted later: the accept loop copies the options once per connection.
void TestRelay::set_options(RelayOptions options) {
  std::lock_guard lock(mutex_);
  options_ = std::move(options);
}

size_t TestRelay::connections() const {
  std::lock_guard lock(mutex_);
  return accepts_.size();
}

std::vector<sh::Hello> TestRelay::hellos() const {
  std::lock_guard lock(mutex_);
  return hellos_;
}

std::vector<Clock::time_point> TestRelay::accept_times() const {
  std::lock_guard lock(mutex_);
  return accepts_;
}

// Counts sessions that were sent Ready, from 0: index 1 waits for a second one, such as a
// reconnect. Ended sessions stay in the list. Blocks the caller, so it must not run on the relay's
// thread; gives null when the limit passes.
std::shared_ptr<RelayConn> TestRelay::wait_session(std::chrono::milliseconds limit, size_t index) {
  std::unique_lock lock(mutex_);
  if (!cv_.wait_for(lock, limit, [&] { return sessions_.size() > index; })) return nullptr;
  return sessions_[index];
}

asio::awaitable<void> TestRelay::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
    if (ec) continue;
    RelayOptions options;
    {
      std::lock_guard lock(mutex_);
      accepts_.push_back(Clock::now());
      options = options_;
    }
    socket.set_option(asio::ip::tcp::no_delay(true));
    if (!options.speak_tls) {
      // Kept open but unanswered, so the agent's handshake hangs instead of failing.
      held_.push_back(std::move(socket));
      continue;
    }
    asio::co_spawn(thread_.io(), handle(std::move(socket), std::move(options)), asio::detached);
  }
}

asio::awaitable<void> TestRelay::handle(asio::ip::tcp::socket socket, RelayOptions options) {
  RelayConn::Tls tls(std::move(socket), ctx_);
  auto [ec] =
      co_await tls.async_handshake(asio::ssl::stream_base::server, as_tuple(asio::use_awaitable));
  // Returning destroys `tls` and with it closes the connection, here and at the returns below.
  if (ec) co_return;
  auto hello = co_await sh::Frame::read(tls);
  if (!hello || !*hello || !(*hello)->is<sh::Hello>()) co_return;
  {
    std::lock_guard lock(mutex_);
    hellos_.push_back(*(*hello)->get_if<sh::Hello>());
  }
  if (options.greeting_delay.count() > 0) {
    asio::steady_timer pause(co_await asio::this_coro::executor, options.greeting_delay);
    co_await pause.async_wait(as_tuple(asio::use_awaitable));
  }
  // An if-chain, not a switch: g++ 12 miscompiles co_await inside switch cases.
  if (options.greeting == Greeting::ready) {
    sh::Frame ready = sh::Ready{options.url};
    auto written = co_await sh::Frame::write(ready, tls);
    if (!written) co_return;
    auto conn = std::make_shared<RelayConn>(std::move(tls));
    {
      std::lock_guard lock(mutex_);
      // Listed after the Ready was written, and kept here beyond the session's end so that tests
      // can still read its log.
      sessions_.push_back(conn);
    }
    cv_.notify_all();
    co_await conn->serve(options.answer_pings, options.silent_after_ready,
                         options.read_after_ready);
    co_return;
  }
  if (options.greeting == Greeting::close) co_return;
  if (options.greeting != Greeting::silent) {
    // A greeting that is none of ready, close, silent or reject sends a Pong where the agent
    // awaits its answer.
    sh::Frame answer = options.greeting == Greeting::reject
                           ? sh::Frame(sh::Rejected{options.reason})
                           : sh::Frame(sh::Pong{});
    auto written = co_await sh::Frame::write(answer, tls);
    (void)written;
  }
  // Hold the connection until the agent closes it.
  while (true) {
    auto more = co_await sh::Frame::read(tls);
    if (!more || !*more) break;
  }
}

}  // namespace ostrel_tunnel_test
