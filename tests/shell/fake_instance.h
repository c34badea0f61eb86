// Running instances of the test's own on a session bus, for the tests of a
// later start's hand-over: each holds the application's name (or waits in
// the queue for it) and meets the start's request for its actions in its
// own way.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "support/bus_peer.h"

namespace kestrav_test {

enum class InstanceKind {
  /// Never answers.
  Stalls,
  /// Leaves the bus as soon as another start asks for the name, before
  /// that start's request for its actions reaches it.
  QuitsOnClaim,
  /// Leaves the bus when the request for its actions arrives: the bus
  /// answers NoReply.
  QuitsWhenAsked,
  /// Answers the request with an error and keeps the name.
  Refuses,
  /// Answers the request with an error, then leaves the bus.
  RefusesThenQuits,
  /// Answers with its actions and takes the links handed over.
  Serves,
};

class FakeInstance {
 public:
  /// Claims `name` on the bus at `bus_address`; with `queue`, waits in the
  /// bus's queue when another holds it. `error_text`: the text of its
  /// refusal.
  FakeInstance(const std::string& bus_address, const std::string& name, InstanceKind kind,
               std::string error_text = "refused", bool queue = false);

  /// Whether it holds the name (or waits for it, when queued) since it
  /// was made.
  bool claimed() const { return claimed_; }
  /// Whether it holds the name now.
  bool owns_name() { return peer_.owner_of(name_) == peer_.unique_name(); }
  /// The actions a start activated on it, each as "<action> <parameters>".
  std::vector<std::string> activations();

 private:
  void answer(BusPeer& peer, GDBusMessage* call);

  std::string name_;
  InstanceKind kind_;
  std::string error_text_;
  bool claimed_ = false;
  std::atomic<bool> claim_seen_{false};
  std::mutex mutex_;
  std::vector<std::string> activations_;
  BusPeer peer_;  // last: its answers use the members above
};

/// Makes `dir` an installation of `program` (an application program) as
/// `kestrav`, with the built desktop module beside it; `dir`/kestrav.
std::string install_app(const std::string& program, const std::string& dir);

}  // namespace kestrav_test
