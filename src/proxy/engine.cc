#include "proxy/engine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <latch>
#include <thread>

#include "logging/log.h"
#include "platform/event_loop.h"
#include "platform/idle_trim.h"
#include "platform/os_error.h"
#include "platform/panic.h"

namespace proxy {

using Clock = std::chrono::steady_clock;

namespace {

// One read of forwarded bytes; a loop owns one buffer of this size.
constexpr size_t kScratchBytes = 65536;
// Kernel pipes for splicing: their size, and how many a loop keeps for reuse.
constexpr int kPipeBytes = 1 << 20;
constexpr size_t kPooledPipes = 16;

// A socket is registered for reading only: writes are tried at once, and
// only one that could not finish asks to hear when there is room again.
constexpr uint32_t kStreamEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;

bool is_resource_error(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

void set_nodelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Makes the socket's close a TCP reset.
void reset_on_close(int fd) {
  linger now{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
}

struct Pipe {
  platform::Fd read, write;
  explicit operator bool() const { return read.valid(); }
};

// Intrusive list links of a connection in one of its loop's lists.
template <typename T>
struct Links {
  T* prev = nullptr;
  T* next = nullptr;
  bool linked = false;
};

template <typename T, Links<T> T::*L>
class List {
 public:
  bool empty() const { return head_ == nullptr; }
  T* front() const { return head_; }
  void push_back(T* t) {
    Links<T>& l = t->*L;
    l.prev = tail_;
    l.next = nullptr;
    l.linked = true;
    (tail_ != nullptr ? (tail_->*L).next : head_) = t;
    tail_ = t;
  }
  void erase(T* t) {
    Links<T>& l = t->*L;
    if (!l.linked) return;
    (l.prev != nullptr ? (l.prev->*L).next : head_) = l.next;
    (l.next != nullptr ? (l.next->*L).prev : tail_) = l.prev;
    l = Links<T>{};
  }
  static T* next(T* t) { return (t->*L).next; }

 private:
  T* head_ = nullptr;
  T* tail_ = nullptr;
};

}  // namespace

struct Connection;

// One end of a connection, as its loop sees it.
struct Endpoint final : platform::EventHandler {
  Endpoint(Connection& c, bool up) : conn(c), upstream(up) {}
  void on_events(uint32_t events) override;
  // Closes the socket, taking it out of the loop's epoll set first: a child
  // forked meanwhile by any part of the process holds a copy of every
  // descriptor until it execs, and while it does, a close alone would leave
  // the registration in place and its events naming a freed connection.
  void close();

  Connection& conn;
  const bool upstream;
  platform::Fd fd;
  // Bytes (or end of stream) may be waiting to be read: set by an event,
  // cleared by a read that drained the socket.
  bool readable = false;
  // The peer has closed its sending side: a read that drains the socket has
  // reached the end.
  bool peer_closed = false;
  // Registered for room to write too.
  bool watches_room = false;
};

// One way of a forwarded connection.
struct Direction {
  Endpoint* from = nullptr;
  Endpoint* to = nullptr;
  Capture capture;
  // Bytes read but not yet written: only after a short write.
  std::string pending;
  size_t pending_at = 0;
  // Once the capture holds all that its record shows, bytes go through a
  // kernel pipe.
  Pipe pipe;
  size_t in_pipe = 0;
  bool splicing = false;
  // The capture only counts from here; a pipe was asked for.
  bool counting = false;
  bool tried_pipe = false;
};

struct Connection {
  enum class State { kHead, kWaiting, kConnecting, kForwarding, kClosed };

  Connection(Engine::Loop& l, std::shared_ptr<Listener> li)
      : loop(l), listener(std::move(li)), timer([this] { guarded([this] { timer_fired(); }); }) {}

  const ListenerRules& rules() const { return listener->rules_; }

  void start(int fd);
  // Runs one step; a panic inside it ends this connection only, as it would
  // end the connection's own thread.
  template <typename F>
  void guarded(F&& step) {
    try {
      step();
    } catch (const platform::Panic& p) {
      platform::report_panic(p.description());
      if (state != State::kClosed) finish();
    }
  }
  void read_head();
  void fail_head(const std::string& error);
  void timer_fired();
  void on_head(std::string_view bytes);
  void connect_upstream(bool ipv6);
  void connect_failed();
  void connected();
  void forwarding_events();
  void pump(Direction& d);
  bool flush(Direction& d);
  bool splice_in(Direction& d);
  // The source of `d` ended with an error rather than its end.
  void pass_reset(Direction& d);
  // Writing to the destination of `d` failed.
  void pass_broken_client(Direction& d);
  // The connection is ended from outside while it forwards.
  void pass_cut_request();
  void end_forwarding();
  void answer(uint16_t code, std::string_view reason, std::string_view body);
  void finish();
  // Records an answer the listener gave itself: the request side is what
  // was read from the client, the response side empty.
  void record_answer(uint16_t status);
  CapturedExchange exchange(Capture request, Capture response, uint16_t status) const;
  // Charges the loop's head budget with what this connection holds of heads.
  void recharge();
  // Asks to hear when `e` has room to write again (after a short write).
  void watch_room(Endpoint& e);

  Engine::Loop& loop;
  std::shared_ptr<Listener> listener;
  State state = State::kHead;
  // Its head has come: counted as active by the idle trimmer.
  bool carries_request = false;
  Endpoint client{*this, false};
  Endpoint upstream{*this, true};
  Clock::time_point t0;
  // The head's deadline while it is read; a retry of the connect while the
  // process is out of descriptors.
  platform::Timer timer;

  // Reading the head: the bytes of a head that did not arrive in one read,
  // and the bytes charged to the loop's head budget for it.
  std::string head;
  HeadEndScanner scanner;
  // Bytes charged to the loop's budget: of the head, and of the bytes
  // forwarded with it while they wait to be written.
  size_t charged_head = 0;
  size_t charged_forward = 0;
  // While waiting: the bytes more its head needs.
  size_t wanted = 0;
  // What a record of an answer shows of the bytes read.
  Capture read_capture;

  // Forwarding. The request line's method and path, empty when it has
  // fewer than two pieces.
  std::string service, method, path;
  bool has_line = false;
  uint16_t port = 0;
  bool tried_ipv6 = false;
  bool forward_written = false;
  Direction up, down;

  Links<Connection> all_links, reading_links, waiting_links;
};

struct Engine::Loop {
  Loop(Engine& e, std::unique_ptr<platform::EventLoop> l, size_t budget)
      : engine(e), ev(std::move(l)), scratch(kScratchBytes), head_budget(budget) {
    ev->set_after_batch([this] { after_batch(); });
  }

  // A listener served by this loop.
  struct Accepting final : platform::EventHandler {
    Accepting(Loop& l, std::shared_ptr<Listener> li)
        : loop(l), listener(std::move(li)), resume([this] { loop.arm(*this); }) {}
    void on_events(uint32_t) override { loop.accept(*this); }
    Loop& loop;
    std::shared_ptr<Listener> listener;
    platform::Timer resume;
  };

  void arm(Accepting& a) {
    if (a.listener->closed_) return;
    // Each connection wakes one loop, not all of them.
    (void)ev->add(a.listener->fd_.get(), EPOLLIN | EPOLLEXCLUSIVE, &a);
  }

  void accept(Accepting& a) {
    Listener& l = *a.listener;
    // One connection per wake-up: a burst spreads over the loops, and the
    // listener, reported for as long as connections wait, needs no accept
    // that finds none.
    for (;;) {
      int fd = ::accept4(l.fd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        auto* c = new Connection(*this, a.listener);
        all.push_back(c);
        engine.active_.fetch_add(1, std::memory_order_relaxed);
        // Accepting uses memory but is no traffic: a client that only
        // connects (a health check) must not keep the trim back.
        engine.trimmer_->freed();
        c->start(fd);
        return;
      }
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) return;
      if (!l.rules_.accept_error_prefix.empty()) {
        logging::log(logging::LogLevel::Warn,
                     l.rules_.accept_error_prefix + platform::os_error_text(err));
      }
      if (is_resource_error(err)) {
        // More accepts cannot cure this at once: pause instead of spinning.
        ev->remove(l.fd_.get());
        ev->schedule(a.resume, ev->now() + l.rules_.accept_backoff);
        return;
      }
      if (!accept_error_is_transient(err)) {
        ev->remove(l.fd_.get());  // a broken listener: this loop stops accepting on it
        return;
      }
    }
  }

  void add_listener(const std::shared_ptr<Listener>& l) {
    accepting.push_back(std::make_unique<Accepting>(*this, l));
    arm(*accepting.back());
  }

  // Stops accepting on `l` and ends its connections; with `record`, the
  // forwarded ones are recorded.
  void drop_listener(Listener& l, bool record) {
    for (auto it = accepting.begin(); it != accepting.end(); ++it) {
      if ((*it)->listener.get() != &l) continue;
      ev->remove(l.fd_.get());
      accepting.erase(it);
      break;
    }
    for (Connection* c = all.front(); c != nullptr;) {
      Connection* next = decltype(all)::next(c);
      if (c->listener.get() == &l) {
        if (record && c->state == Connection::State::kForwarding) {
          c->pass_cut_request();
          c->end_forwarding();
        } else {
          c->finish();
        }
      }
      c = next;
    }
  }

  // A connection's head has come: memory is not given back while it lasts.
  // Connections still waiting for a head do not hold the trim back, so
  // clients that open connections and never send keep no freed memory from
  // the system.
  void request_came(Connection& c) {
    c.carries_request = true;
    engine.trimmer_->connection_started();
  }

  Pipe take_pipe() {
    if (!pipes.empty()) {
      Pipe p = std::move(pipes.back());
      pipes.pop_back();
      return p;
    }
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return {};
    Pipe p{platform::Fd(fds[0]), platform::Fd(fds[1])};
    ::fcntl(p.write.get(), F_SETPIPE_SZ, kPipeBytes);  // a larger pipe moves more per call
    return p;
  }

  void give_back(Pipe p, bool empty) {
    if (p && empty && pipes.size() < kPooledPipes) pipes.push_back(std::move(p));
  }

  // Whether `c` may hold `more` bytes of its head. Beyond the budget only
  // the oldest head in progress may grow, and only while no forwarded head
  // waits to drain: those free their bytes by themselves, while heads that
  // wait for each other would wait until their deadlines.
  bool may_grow(Connection& c, size_t more) const {
    if (head_bytes + forward_bytes + more <= head_budget) return true;
    return forward_bytes == 0 && reading.front() == &c;
  }

  void retire(Connection* c) {
    all.erase(c);
    reading.erase(c);
    waiting.erase(c);
    retired.push_back(c);
  }

  void after_batch() {
    // Heads that waited for room go on where they stopped, in the order
    // they began to wait, as far as room allows; the oldest head in
    // progress goes on regardless.
    for (Connection* c = waiting.front(); c != nullptr;) {
      Connection* next = decltype(waiting)::next(c);
      if (may_grow(*c, c->wanted)) {
        waiting.erase(c);
        c->state = Connection::State::kHead;
        c->guarded([c] { c->read_head(); });
      }
      c = next;
    }
    for (Connection* c : retired) {
      const bool carried = c->carries_request;
      delete c;
      engine.active_.fetch_sub(1, std::memory_order_relaxed);
      // Told last, so that a trim never finds the connection still counted.
      // One that never carried a request only frees memory: such
      // connections end at their own deadlines long after the traffic, and
      // must not hold back the trim of what the traffic left.
      if (carried) {
        engine.trimmer_->connection_ended();
      } else {
        engine.trimmer_->freed();
      }
    }
    retired.clear();
  }

  void shut_down() {
    while (!accepting.empty()) drop_listener(*accepting.back()->listener, false);
    while (!all.empty()) all.front()->finish();
    after_batch();
    ev->stop();
  }

  Engine& engine;
  std::unique_ptr<platform::EventLoop> ev;
  std::thread thread;
  std::vector<char> scratch;
  // Bytes of heads held by this loop's connections, of heads forwarded but
  // not written yet, and how many may be held.
  size_t head_bytes = 0;
  size_t forward_bytes = 0;
  const size_t head_budget;
  std::vector<std::unique_ptr<Accepting>> accepting;
  List<Connection, &Connection::all_links> all;
  // Connections whose heads span reads, oldest first, and those of them
  // that wait for room in the budget.
  List<Connection, &Connection::reading_links> reading;
  List<Connection, &Connection::waiting_links> waiting;
  std::vector<Connection*> retired;
  std::vector<Pipe> pipes;
};

// ---- reading the head ----

void Connection::start(int fd) {
  client.fd.reset(fd);
  t0 = loop.ev->now();
  // No-delay came with the socket from the listener.
  if (!loop.ev->add(fd, kStreamEvents, &client)) return finish();
  loop.ev->schedule(timer, t0 + rules().head_timeout);
  // The request usually arrives with the connection: read it now rather
  // than after another wait.
  guarded([this] { read_head(); });
}

void Connection::watch_room(Endpoint& e) {
  if (e.watches_room) return;
  e.watches_room = true;
  (void)loop.ev->modify(e.fd.get(), kStreamEvents | EPOLLOUT, &e);
}

void Connection::recharge() {
  // Only heads and the bytes forwarded with them count: what the client
  // sends after them is held only after a short write, one read at most.
  auto held = [](const std::string& s) { return s.empty() ? 0 : s.capacity(); };
  size_t heads = held(head);
  size_t forwards = forward_written ? 0 : held(up.pending);
  loop.head_bytes = loop.head_bytes - charged_head + heads;
  loop.forward_bytes = loop.forward_bytes - charged_forward + forwards;
  charged_head = heads;
  charged_forward = forwards;
}

void Connection::read_head() {
  for (;;) {
    const size_t held = head.size();
    // A head that spans reads grows in this connection's own buffer, within
    // the loop's budget; a first read goes to the loop's scratch buffer.
    if (held > 0 && held + kHeadChunkBytes > head.capacity()) {
      size_t want = std::min(std::max(2 * head.capacity(), held + kHeadChunkBytes),
                             kMaxHeadBytes + kHeadChunkBytes);
      if (!loop.may_grow(*this, want - head.capacity())) {
        state = State::kWaiting;
        wanted = want - head.capacity();
        loop.waiting.push_back(this);
        return;
      }
      head.reserve(want);
      recharge();
    }
    char* into =
        held == 0 ? loop.scratch.data() : (head.resize(held + kHeadChunkBytes), &head[held]);
    ssize_t n = ::recv(client.fd.get(), into, kHeadChunkBytes, 0);
    int err = errno;
    if (held > 0) head.resize(held + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0) {
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        client.readable = false;
        return;
      }
      return fail_head(platform::os_error_text(err));
    }
    if (n == 0) return fail_head(std::string(kIncompleteHead));
    std::string_view bytes = held == 0 ? std::string_view(into, static_cast<size_t>(n)) : head;
    auto progress = head_progress(scanner, bytes, static_cast<size_t>(n));
    if (!progress) return fail_head(progress.error());
    if (*progress) {
      // A short read drained the socket: more bytes announce themselves.
      client.readable = static_cast<size_t>(n) == kHeadChunkBytes || client.peer_closed;
      return on_head(bytes);
    }
    if (held == 0) {
      head.assign(bytes);
      recharge();
      loop.reading.push_back(this);
    }
  }
}

void Connection::fail_head(const std::string& error) {
  if (rules().answers_failures) answer(400, "Bad Request", error);
  finish();
}

void Connection::timer_fired() {
  if (state == State::kConnecting) return connect_upstream(tried_ipv6);
  if (state != State::kHead && state != State::kWaiting) return;
  // The text a socket read time-out gives.
  fail_head(platform::os_error_text(EAGAIN));
}

void Connection::answer(uint16_t code, std::string_view reason, std::string_view body) {
  // Written in one piece; a client that cannot take it gets what fits.
  std::string text = response_text(code, reason, body);
  (void)::send(client.fd.get(), text.data(), text.size(), MSG_NOSIGNAL);
}

CapturedExchange Connection::exchange(Capture request, Capture response, uint16_t status) const {
  const bool from_forward = rules().time_from_forward;
  return CapturedExchange{service,
                          method,
                          path,
                          status,
                          from_forward && !forward_written ? 0 : elapsed_ms(t0),
                          std::move(request),
                          std::move(response)};
}

void Connection::record_answer(uint16_t status) {
  add_record(*listener->log_, exchange(std::move(read_capture), Capture(), status));
}

void Connection::on_head(std::string_view bytes) {
  loop.ev->cancel(timer);
  loop.reading.erase(this);
  loop.request_came(*this);
  RequestHead parsed;
  parsed.parse(bytes);
  Verdict v = rules().decide(parsed, bytes);
  service = std::move(v.service);
  if (auto line = parsed.request_line()) {
    has_line = true;
    method = line->first;
    path = line->second;
  }
  switch (v.kind) {
    case Verdict::Kind::kDrop:
      return finish();
    case Verdict::Kind::kAnswer:
      answer(v.code, v.reason, v.body);
      if (v.record) {
        read_capture = Capture(bytes, kNoCaptureLimit);
        record_answer(v.code);
      }
      return finish();
    case Verdict::Kind::kForward:
      break;
  }
  port = v.port;
  // What the record of a 502 needs of the bytes read is kept until the
  // server is reached; the bytes to forward wait for it.
  read_capture = Capture(bytes, kNoCaptureLimit);
  up.pending = std::move(v.forward);
  std::string().swap(head);
  recharge();
  state = State::kConnecting;
  connect_upstream(false);
}

// ---- reaching the server ----

void Connection::connect_upstream(bool ipv6) {
  upstream.readable = upstream.peer_closed = upstream.watches_room = false;
  upstream.close();
  upstream.fd.reset(
      ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!upstream.fd && is_resource_error(errno) &&
      loop.ev->now() + rules().accept_backoff < t0 + rules().head_timeout) {
    // Out of descriptors: the connection waits for some to be freed, as
    // accepting does, rather than fail at once.
    loop.ev->schedule(timer, loop.ev->now() + rules().accept_backoff);
    return;
  }
  if (!upstream.fd) return connect_failed();
  sockaddr_storage ss{};
  socklen_t len;
  if (ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  }
  set_nodelay(upstream.fd.get());
  int rc = ::connect(upstream.fd.get(), reinterpret_cast<sockaddr*>(&ss), len);
  if (rc != 0 && errno != EINPROGRESS) return connect_failed();
  if (!loop.ev->add(upstream.fd.get(), kStreamEvents, &upstream)) return connect_failed();
  // On loopback the connection is usually made by now: write at once rather
  // than after another wait. A socket still connecting refuses with EAGAIN,
  // and its outcome is then announced by an event.
  ssize_t n = ::send(upstream.fd.get(), up.pending.data(), up.pending.size(), MSG_NOSIGNAL);
  if (n >= 0) {
    up.pending_at = static_cast<size_t>(n);
    return connected();
  }
  if (errno != EAGAIN && errno != EWOULDBLOCK) return connect_failed();
  watch_room(upstream);
}

void Connection::connect_failed() {
  upstream.close();
  if (!tried_ipv6 && rules().ipv6_fallback) {
    tried_ipv6 = true;
    return connect_upstream(true);
  }
  if (rules().answers_failures) {
    std::string body = "Could not connect to localhost:" + std::to_string(port);
    answer(502, "Bad Gateway", body);
    record_answer(502);
  }
  finish();
}

void Connection::connected() {
  state = State::kForwarding;
  up.from = &client;
  up.to = &upstream;
  down.from = &upstream;
  down.to = &client;
  up.capture = Capture(up.pending);
  down.capture = Capture::response();
  read_capture = Capture();
  forwarding_events();
}

// ---- forwarding ----

void Endpoint::close() {
  if (!fd) return;
  conn.loop.ev->remove(fd.get());
  fd.reset();
}

void Endpoint::on_events(uint32_t events) {
  Connection& c = conn;
  c.guarded([&] {
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) readable = true;
    if (events & (EPOLLRDHUP | EPOLLHUP)) peer_closed = true;
    switch (c.state) {
      case Connection::State::kHead:
        if (!upstream && readable) c.read_head();
        return;
      case Connection::State::kConnecting:
        if (!upstream) return;  // the client's bytes wait until the server is reached
        if (events & (EPOLLERR | EPOLLHUP)) return c.connect_failed();
        if (events & EPOLLOUT) c.connected();
        return;
      case Connection::State::kForwarding:
        return c.forwarding_events();
      case Connection::State::kWaiting:
      case Connection::State::kClosed:
        return;
    }
  });
}

void Connection::forwarding_events() {
  pump(up);
  if (state == State::kForwarding) pump(down);
}

// Moves what `d` has pending to its destination. True when nothing is left;
// false when the destination is full or the connection has ended.
bool Connection::flush(Direction& d) {
  while (d.in_pipe > 0) {
    ssize_t n = ::splice(d.pipe.read.get(), nullptr, d.to->fd.get(), nullptr, d.in_pipe,
                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) {
      d.in_pipe -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      watch_room(*d.to);
      return false;
    }
    pass_broken_client(d);
    end_forwarding();
    return false;
  }
  while (d.pending_at < d.pending.size()) {
    ssize_t n = ::send(d.to->fd.get(), d.pending.data() + d.pending_at,
                       d.pending.size() - d.pending_at, MSG_NOSIGNAL);
    if (n > 0) {
      d.pending_at += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      watch_room(*d.to);
      return false;
    }
    // The forward bytes could not be written: the exchange never started.
    if (&d == &up && !forward_written && rules().answers_failures) {
      std::string error = "kestrav proxy pipe failed: " + platform::last_os_error();
      Capture request(up.pending);
      add_record(*listener->log_, exchange(std::move(request), Capture(error), 502));
      finish();
      return false;
    }
    pass_broken_client(d);
    end_forwarding();
    return false;
  }
  if (&d == &up && !forward_written) {
    forward_written = true;
    if (rules().time_from_forward) t0 = Clock::now();
  }
  if (!d.pending.empty()) {
    d.pending_at = 0;
    std::string().swap(d.pending);
    if (&d == &up) recharge();
  }
  return true;
}

// Moves bytes from the source into the pipe. True when some were moved;
// false when the source is drained (or the connection has ended).
bool Connection::splice_in(Direction& d) {
  for (;;) {
    ssize_t n = ::splice(d.from->fd.get(), nullptr, d.pipe.write.get(), nullptr, kPipeBytes,
                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) {
      d.in_pipe = static_cast<size_t>(n);
      d.capture.skip(static_cast<size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      d.from->readable = false;
      return false;
    }
    if (n < 0) pass_reset(d);
    end_forwarding();  // end of stream, or an error
    return false;
  }
}

void Connection::pass_reset(Direction& d) {
  // A client whose side broke (a reset, most often) sent the server a
  // request cut short: the server sees a reset too, never a clean end it
  // could take for the whole request. (A server's reset is not passed on:
  // one that answers and closes without reading the whole request resets,
  // and its answer must still reach the client.)
  if (&d == &up) reset_on_close(upstream.fd.get());
}

void Connection::pass_cut_request() {
  // A client whose reset has come but not been read yet, or whose bytes the
  // server has not all been given, leaves the server a request cut short.
  int error = 0, unread = 0;
  socklen_t len = sizeof error;
  const bool broke =
      ::getsockopt(client.fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error != 0;
  const bool unsent = up.in_pipe > 0 || up.pending_at < up.pending.size() ||
                      (::ioctl(client.fd.get(), FIONREAD, &unread) == 0 && unread > 0);
  if (broke || unsent) pass_reset(up);
}

void Connection::pass_broken_client(Direction& d) {
  // What the server sends cannot reach the client: the client's side broke
  // (a reset), and with it the request, which the server must not take for
  // a whole one.
  if (&d == &down) pass_reset(up);
}

void Connection::pump(Direction& d) {
  for (;;) {
    if (!flush(d)) return;
    if (!d.from->readable) return;
    if (d.counting && !d.tried_pipe && !d.from->peer_closed) {
      // The capture holds all it shows: the bytes still to come need not
      // pass through the process. (A source that has ended only has its
      // last bytes left, which need no pipe.)
      d.tried_pipe = true;
      d.pipe = loop.take_pipe();
      d.splicing = static_cast<bool>(d.pipe);
    }
    if (d.splicing) {
      if (!splice_in(d)) return;
      continue;
    }
    ssize_t n = ::recv(d.from->fd.get(), loop.scratch.data(), kScratchBytes, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      d.from->readable = false;
      return;
    }
    if (n < 0) pass_reset(d);
    if (n <= 0) return end_forwarding();  // end of stream, or an error
    std::string_view bytes(loop.scratch.data(), static_cast<size_t>(n));
    if (!d.capture.append(bytes)) d.counting = true;
    const bool drained = static_cast<size_t>(n) < kScratchBytes;
    ssize_t w = ::send(d.to->fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (w < 0 && errno != EAGAIN && errno != EINTR) {
      pass_broken_client(d);
      return end_forwarding();
    }
    if (w < n) {
      // The rest waits for the destination; a drained source that has not
      // ended needs no read until it announces more.
      d.pending.assign(bytes.substr(static_cast<size_t>(std::max<ssize_t>(w, 0))));
      d.pending_at = 0;
      watch_room(*d.to);
      if (drained && !d.from->peer_closed) d.from->readable = false;
      return;
    }
    if (drained) {
      // A short read emptied the socket. When the peer had closed, the next
      // read says how: its end, or a reset that came behind these bytes;
      // otherwise new bytes announce themselves.
      if (d.from->peer_closed) continue;
      d.from->readable = false;
    }
  }
}

void Connection::end_forwarding() {
  if (state != State::kForwarding) return;
  // Either way ending ends both: the sockets close and the exchange is
  // recorded with what both captures hold.
  if (!has_line) {
    method = "GET";
    path = "/";
  }
  uint16_t status = down.capture.status();
  CapturedExchange e = exchange(std::move(up.capture), std::move(down.capture), status);
  finish();
  add_record(*listener->log_, std::move(e));
}

void Connection::finish() {
  if (state == State::kClosed) return;
  state = State::kClosed;
  loop.ev->cancel(timer);
  loop.head_bytes -= charged_head;
  loop.forward_bytes -= charged_forward;
  charged_head = charged_forward = 0;
  client.close();
  upstream.close();
  for (Direction* d : {&up, &down}) {
    loop.give_back(std::move(d->pipe), d->in_pipe == 0);
    d->in_pipe = 0;
  }
  loop.retire(this);
}

// ---- the engine ----

Engine::Engine(EngineOptions options) {
  size_t n =
      options.loops != 0 ? options.loops : std::max(1u, std::thread::hardware_concurrency() / 2);
  trimmer_ = std::make_unique<platform::IdleTrimmer>(options.trim_after_idle);
  size_t per_loop = std::max(options.head_budget_bytes / n, kMaxHeadBytes + 2 * kHeadChunkBytes);
  for (size_t i = 0; i < n; ++i) {
    auto ev = platform::EventLoop::create();
    if (!ev) platform::panic("could not create the proxy's event loop: " + ev.error());
    loops_.push_back(std::make_unique<Loop>(*this, std::move(*ev), per_loop));
  }
  for (auto& loop : loops_) {
    loop->thread = std::thread([l = loop.get()] { platform::run_catching([l] { l->ev->run(); }); });
  }
}

Engine::~Engine() {
  for (auto& loop : loops_) {
    Loop* l = loop.get();
    l->ev->post([l] { l->shut_down(); });
  }
  for (auto& loop : loops_) loop->thread.join();
}

tl::expected<std::shared_ptr<Listener>, std::string> Engine::serve(
    platform::Fd socket, ListenerRules rules, std::shared_ptr<TrafficLog> log) {
  int flags = ::fcntl(socket.get(), F_GETFL);
  if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return tl::unexpected(platform::last_os_error());
  }
  uint16_t bound = platform::local_port(socket);
  if (bound == 0) return tl::unexpected(platform::last_os_error());
  // Accepted sockets inherit no-delay, which small writes (interactive
  // traffic, WebSocket frames) need.
  set_nodelay(socket.get());
  std::shared_ptr<Listener> listener(
      new Listener(std::move(socket), bound, std::move(rules), std::move(log)));
  for (auto& loop : loops_) {
    Loop* l = loop.get();
    l->ev->post([l, listener] { l->add_listener(listener); });
  }
  return listener;
}

size_t Engine::trims() const {
  return trimmer_->trims();
}

void Engine::close(Listener& listener) {
  if (listener.closed_.exchange(true)) return;
  std::latch done(static_cast<std::ptrdiff_t>(loops_.size()));
  for (auto& loop : loops_) {
    Loop* l = loop.get();
    l->ev->post([l, &listener, &done] {
      l->drop_listener(listener, true);
      done.count_down();
    });
  }
  done.wait();
  // No loop looks at the listener any more: the port refuses from now on.
  listener.fd_.reset();
}

}  // namespace proxy
