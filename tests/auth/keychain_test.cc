// The session in the real Secret Service (a private bus and gnome-keyring),
// and the application's start-up with and without one.
#include <signal.h>
#include <sys/wait.h>

#include "auth_fixture.h"
#include "secret_service.h"
#include "support/log_text.h"
#include "support/process.h"
#include "test_backend.h"

namespace kestrav_test {
namespace {

// Outside text that forges a record of its own, clears the screen, opens a
// C1 CSI and reverses what follows it.
const std::string kForged =
    "gone\n2099-01-01 00:00:00 +00:00 [ERROR] forged \x1b[2J\u009b2J\u202eevil";
// The same text as the log holds it.
const std::string kForgedPrintable =
    "gone\\x0a2099-01-01 00:00:00 +00:00 [ERROR] forged \\x1b[2J\\xc2\\x9b2J\\xe2\\x80\\xaeevil";

// The item's secret; an error reads as "error: <text>".
std::optional<std::string> secret_of(platform::SecretStore& store) {
  auto r = store.read();
  if (!r) return "error: " + r.error();
  return *r;
}

// Locks the default collection, as the desktop does when the session locks.
void lock_default_collection(const SecretServiceSession& session, const std::string& dir) {
  Child lock({"/usr/bin/dbus-send", "--bus=" + session.bus_address(), "--print-reply",
              "--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
              "org.freedesktop.Secret.Service.Lock",
              "array:objpath:/org/freedesktop/secrets/aliases/default"},
             {}, dir + "/lock.out", dir + "/lock.err");
  auto status = lock.wait();
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << read_file(dir + "/lock.err");
}

std::shared_ptr<platform::LibsecretStore> session_item() {
  return std::make_shared<platform::LibsecretStore>("dev.kestrav.app", "session", "test item");
}

class KeychainTest : public AuthTest {
 protected:
  std::shared_ptr<auth::AuthManager> real(const std::string& base_url) {
    auth::AuthOptions options;
    options.base_url = base_url;
    options.http = std::make_shared<platform::CurlHttpClient>();
    options.keychain = auth::keychain_entry();
    return std::make_shared<auth::AuthManager>(std::move(options));
  }
};

TEST_F(KeychainTest, OneItemIsCreatedReplacedAndDeleted) {
  SecretServiceSession session;
  auto item = session_item();
  auto other = std::make_shared<platform::LibsecretStore>("dev.kestrav.app", "other", "x");
  EXPECT_EQ(secret_of(*item), std::optional<std::string>());
  ASSERT_TRUE(item->write("first"));
  ASSERT_TRUE(item->write("second"));
  ASSERT_TRUE(other->write("unrelated"));
  EXPECT_EQ(secret_of(*item), std::optional<std::string>("second"));
  ASSERT_TRUE(item->remove());
  EXPECT_EQ(secret_of(*item), std::optional<std::string>()) << "no first item left behind";
  EXPECT_TRUE(item->remove()) << "a missing item counts as deleted";
  EXPECT_EQ(secret_of(*other), std::optional<std::string>("unrelated"));
}

TEST_F(KeychainTest, SignInSurvivesARestartAndSignOutDeletesTheItem) {
  SecretServiceSession session;
  TestBackend backend;
  {
    auto first = real(backend.url());
    EXPECT_EQ(first->ensure_fresh(), auth::not_signed_in());
    EXPECT_EQ(first->verify_code("a@b.test", "123456"), auth::signed_in("a@b.test"));
  }
  EXPECT_EQ(secret_of(*session_item()), std::optional<std::string>("session-1"));

  auto second = real(backend.url());
  EXPECT_EQ(second->ensure_fresh(), auth::signed_in(std::nullopt));
  EXPECT_EQ(second->relay_token(), "relay-2") << "the restored session is the bearer";
  EXPECT_EQ(backend.requests().back().headers["authorization"], "Bearer session-1");

  auth::auth_logout(*second);
  EXPECT_EQ(secret_of(*session_item()), std::optional<std::string>());
  EXPECT_EQ(real(backend.url())->ensure_fresh(), auth::not_signed_in());
  EXPECT_EQ(log(), "") << "nothing to warn about with a Secret Service";
}

// An item in a locked keyring that nobody unlocks is not "no item": the
// read fails, so that start-up warns instead of starting signed out in
// silence. Without an item a locked keyring still reads as none.
TEST_F(KeychainTest, ALockedKeyringIsNotAMissingItem) {
  SecretServiceSession session;
  auto item = session_item();
  auto never_stored = std::make_shared<platform::LibsecretStore>("dev.kestrav.app", "other", "x");
  ASSERT_TRUE(item->write("tok"));
  lock_default_collection(session, dir_.path());
  EXPECT_EQ(secret_of(*item), "error: " + std::string(platform::kLockedText));
  EXPECT_EQ(secret_of(*never_stored), std::optional<std::string>());
}

TEST_F(KeychainTest, WithoutASecretServiceTheSessionLivesInMemoryOnly) {
  SecretServiceSession bus_only(/*keyring=*/false);
  const std::string missing =
      "The name org.freedesktop.secrets was not provided by any .service files";
  auto item = session_item();
  EXPECT_EQ(item->read().error(), missing);
  EXPECT_EQ(item->write("x").error(), missing);
  EXPECT_EQ(item->remove().error(), missing);

  TestBackend backend;
  auto manager = real(backend.url());
  EXPECT_EQ(manager->verify_code("a@b.test", "123456"), auth::signed_in("a@b.test"));
  EXPECT_EQ(manager->relay_token(), "relay-1");
  auth::auth_logout(*manager);
  EXPECT_EQ(log_messages(),
            "[WARN] could not load auth session from keychain: " + missing + "\n" +
                "[WARN] could not save auth session to keychain: " + missing + "\n" +
                "[WARN] could not delete auth session from keychain: " + missing + "\n")
      << log();
}

// A Secret Service whose errors quote outside text: each of the four
// designed WARN lines is one record, in the printable form.
TEST_F(KeychainTest, AServiceErrorIsOnePrintableRecord) {
  SecretServiceSession bus_only(/*keyring=*/false);
  RefusingSecretService refusing(bus_only.bus_address(), kForged);
  ASSERT_TRUE(refusing.owns_name());
  TestBackend backend;
  auto manager = real(backend.url());
  EXPECT_EQ(manager->verify_code("a@b.test", "123456"), auth::signed_in("a@b.test"));
  manager->store_status(auth::not_signed_in());
  auth::auth_logout(*manager);

  // The Secret Service client passes on the service's own text.
  const std::string& error = kForgedPrintable;
  const std::vector<std::string> want = {
      "[WARN] could not load auth session from keychain: " + error,
      "[WARN] could not save auth session to keychain: " + error,
      "[WARN] could not delete invalid auth session from keychain: " + error,
      "[WARN] auth status=not_signed_in",
      "[WARN] could not delete auth session from keychain: " + error,
  };
  EXPECT_EQ(log_records(log()), want) << log();
  EXPECT_EQ(raw_controls(log()), std::vector<std::string>()) << log();
}

// The application's start-up: the designed WARN line without a Secret
// Service, none with one.
TEST_F(KeychainTest, ApplicationReadsTheSessionAtStartUp) {
  // A bus address from the environment that the bus library quotes in its
  // error.
  const std::string forged_address = "unix:path=/nonexistent," + kForged;
  struct Case {
    const char* name;
    bool bus;
    std::optional<std::string> item;
    bool locked;
    std::string warning;
    std::optional<std::string> bus_address = std::nullopt;  // in place of the session's
  } cases[] = {
      {"no session bus", false, std::nullopt, false,
       "could not load auth session from keychain: Cannot autolaunch D-Bus without X11 $DISPLAY"},
      {"stored session", true, "session-1", false, ""},
      {"empty secret", true, "", false, ""},
      {"locked keyring", true, "session-1", true,
       "could not load auth session from keychain: the keyring that holds the item is locked"},
      {"bus address with a line feed", false, std::nullopt, false,
       "could not load auth session from keychain: Key/Value pair 1, \u201c" + kForgedPrintable +
           "\u201d, in address element \u201cunix:path=/nonexistent," + kForgedPrintable +
           "\u201d does not contain an equal sign",
       forged_address},
  };
  // One bus for the whole test: a process keeps its first bus connection.
  SecretServiceSession session;
  for (const auto& c : cases) {
    auto item = session_item();
    auto prepared = c.item ? item->write(*c.item) : item->remove();
    ASSERT_TRUE(prepared) << prepared.error();
    if (c.locked) lock_default_collection(session, dir_.path());
    TempDir home;
    std::vector<std::string> extra;
    if (c.bus) extra = session.env();
    if (c.bus_address) extra = {"DBUS_SESSION_BUS_ADDRESS=" + *c.bus_address};
    Child app({std::string(KESTRAV_BIN_DIR) + "/kestrav"}, base_env(home.path(), extra));
    ASSERT_TRUE(wait_for_port(4761)) << c.name;
    app.signal(SIGTERM);
    auto status = app.wait();
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << c.name;
    std::string log_text = read_file(home.path() + "/Library/Logs/Kestrav/kestrav.log");
    if (c.warning.empty()) {
      EXPECT_EQ(log_text, "") << c.name;
    } else {
      EXPECT_TRUE(log_text.ends_with("[WARN] " + c.warning + "\n")) << c.name << ": " << log_text;
      EXPECT_EQ(log_records(log_text).back(), "[WARN] " + c.warning) << c.name << ": " << log_text;
    }
    EXPECT_EQ(raw_controls(log_text), std::vector<std::string>()) << c.name << ": " << log_text;
  }
}

}  // namespace
}  // namespace kestrav_test
