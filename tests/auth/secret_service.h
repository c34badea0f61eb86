// A private Secret Service for tests: a session bus of its own (no service
// activation) and gnome-keyring's daemon, unlocked with a throwaway
// password, all under a temporary directory and ended with the object.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/bus_peer.h"
#include "support/process.h"

namespace kestrav_test {

class SecretServiceSession {
 public:
  /// With `keyring` false only the bus runs: a bus without a Secret Service.
  /// Points this process's DBUS_SESSION_BUS_ADDRESS at the bus.
  explicit SecretServiceSession(bool keyring = true);
  ~SecretServiceSession();

  const std::string& bus_address() const { return address_; }
  /// What a child needs to reach the bus ("DBUS_SESSION_BUS_ADDRESS=...").
  std::vector<std::string> env() const;

 private:
  TempDir dir_;
  std::string address_;
  std::unique_ptr<Child> bus_;
  std::unique_ptr<Child> keyring_;
};

/// A Secret Service that answers every call with an error whose message is
/// `text`, on the bus at `bus_address` (one without a Secret Service).
class RefusingSecretService {
 public:
  RefusingSecretService(const std::string& bus_address, std::string text);
  /// Whether it took the Secret Service's name.
  bool owns_name() const { return owns_name_; }

 private:
  std::string text_;
  BusPeer peer_;
  bool owns_name_ = false;
};

}  // namespace kestrav_test
