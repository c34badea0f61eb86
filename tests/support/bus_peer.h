// A connection of the test's own to a session bus, standing in for a
// service or a running instance: it can own names and answers the method
// calls that reach it through a function of the test's, on the connection's
// worker thread (no main loop needed). Calls it does not answer stay
// unanswered, as a hung peer's do.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace kestrav_test {

class BusPeer {
 public:
  /// Called for every method call that reaches the connection, eavesdropped
  /// ones included, except the bus's own. Runs on the worker thread.
  using Answer = std::function<void(BusPeer& peer, GDBusMessage* call)>;

  BusPeer(const std::string& bus_address, Answer answer);
  ~BusPeer();
  BusPeer(const BusPeer&) = delete;
  BusPeer& operator=(const BusPeer&) = delete;

  /// RequestName with `flags` (4: do not queue); the bus's answer (1: owner,
  /// 2: in the queue, 3: exists), 0 when the call failed.
  uint32_t request_name(const std::string& name, uint32_t flags);
  /// AddMatch: true when the bus took the rule.
  bool add_match(const std::string& rule);
  /// The unique name of the connection that owns `name` now ("" for none).
  std::string owner_of(const std::string& name);
  /// The process id of the connection `unique_name` (0 when unknown).
  uint32_t pid_of(const std::string& unique_name);
  std::string unique_name() const;

  /// Answers `call` with `body` (none: no values).
  void reply(GDBusMessage* call, GVariant* body = nullptr);
  void reply_error(GDBusMessage* call, const std::string& error_name, const std::string& text);
  /// Leaves the bus, as a process that ends does: what was sent before goes
  /// out first, then the bus releases the names and answers the calls that
  /// wait on this peer with NoReply. Returns at once; it happens on a thread
  /// of its own (GDBus would close before writing what is queued).
  void leave();

 private:
  static GDBusMessage* filter(GDBusConnection* bus, GDBusMessage* message, gboolean incoming,
                              gpointer self);

  GDBusConnection* bus_ = nullptr;
  Answer answer_;
  guint filter_ = 0;
  std::mutex mutex_;
  std::thread leaving_;
};

}  // namespace kestrav_test
