// A private Secret Service for tests: a session bus of its own (no service
// activation) and gnome-keyring's daemon, unlocked with a throwaway
// password, all under a temporary directory and ended with the object.
#pragma once

#include <memory>
#include <string>
#include <vector>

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

}  // namespace kestrav_test
