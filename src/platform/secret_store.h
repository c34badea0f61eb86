// One secret kept by the desktop's Secret Service, the stand-in for a
// Keychain item. The real implementation is libsecret: a single item in the
// default collection, found by its service and account attributes. There is
// no plain-text fallback: without a Secret Service every call fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace platform {

/// The error of reading an item whose keyring is locked.
inline constexpr std::string_view kLockedText = "the keyring that holds the item is locked";

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  /// The item's secret; none when there is no item. Error: the store's own
  /// description (for instance when no Secret Service answers), or
  /// kLockedText when the item's collection is locked and was not unlocked.
  virtual tl::expected<std::optional<std::string>, std::string> read() = 0;
  /// Creates the item, or replaces its secret.
  virtual tl::expected<void, std::string> write(std::string_view secret) = 0;
  /// Deletes the item; a missing item counts as success.
  virtual tl::expected<void, std::string> remove() = 0;
};

class LibsecretStore : public SecretStore {
 public:
  /// The item with attributes service=`service` and account=`account`;
  /// `label` is what keyring managers show for it.
  LibsecretStore(std::string service, std::string account, std::string label);

  tl::expected<std::optional<std::string>, std::string> read() override;
  tl::expected<void, std::string> write(std::string_view secret) override;
  tl::expected<void, std::string> remove() override;

 private:
  std::string service_;
  std::string account_;
  std::string label_;
};

}  // namespace platform
