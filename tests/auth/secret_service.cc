/*
 * Runs a private D-Bus session bus under a temporary directory, with gnome-keyring on it unless
 * told otherwise, and can put a service that answers calls with an error on such a bus. The
 * session's constructor goes in a fixed order: directories, bus configuration, bus daemon,
 * environment variable, keyring. It polls until each daemon is ready, since the next step depends
 * on it. The bus address is set in the environment of the whole process, so two sessions alive at
 * once would overwrite each other's setting.
 */
#include "secret_service.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace kestrav_test {
namespace {

// True when `name` has an owner on the bus at `address`.
bool name_has_owner(const std::string& address, const std::string& name, const std::string& dir) {
  Child query({"/usr/bin/dbus-send", "--bus=" + address, "--print-reply",
               "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
               "org.freedesktop.DBus.NameHasOwner", "string:" + name},
              {}, dir + "/owner.out");
  // dbus-send also exits with 0 when the reply is "boolean false", so the printed reply has to be
  // searched as well.
  auto status = query.wait();
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0 &&
         read_file(dir + "/owner.out").find("boolean true") != std::string::npos;
}

}  // namespace

SecretServiceSession::SecretServiceSession(bool keyring) {
  namespace fs = std::filesystem;
  const std::string dir = dir_.path();
  fs::create_directories(dir + "/home");
  fs::create_directories(dir + "/run");
  ::chmod((dir + "/run").c_str(), 0700);
  const std::string socket = dir + "/bus";
  address_ = "unix:path=" + socket;
  // No <servicedir>: nothing is started on demand, so only the daemon
  // started here can own the Secret Service name.
  write_file(dir + "/bus.conf", fmt::format(R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>{}</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)",
                                            address_));
  bus_ = std::make_unique<Child>(
      std::vector<std::string>{"/usr/bin/dbus-daemon", "--config-file=" + dir + "/bus.conf",
                               "--nofork"},
      std::vector<std::string>{}, dir + "/bus.out", dir + "/bus.err");
  // The socket file is the sign that the daemon listens. The environment variable is set only
  // after this wait, so it does not point at a bus that failed to start.
  if (!eventually([&] { return fs::exists(socket); }, 10s)) {
    throw std::runtime_error("session bus did not start: " + read_file(dir + "/bus.err"));
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  if (!keyring) return;

  std::vector<std::string> env = {"HOME=" + dir + "/home", "XDG_RUNTIME_DIR=" + dir + "/run",
                                  "DBUS_SESSION_BUS_ADDRESS=" + address_, "PATH=/usr/bin:/bin"};
  // With --unlock the daemon reads the password from its standard input, hence the pipe.
  keyring_ = std::make_unique<Child>(
      std::vector<std::string>{
          "/bin/sh", "-c",
          "printf throwaway | exec gnome-keyring-daemon --foreground --unlock --components=secrets"},
      env, dir + "/keyring.out", dir + "/keyring.err");
  // Waits for the name and not just for the process: clients find the service through the name's
  // owner.
  if (!eventually([&] { return name_has_owner(address_, "org.freedesktop.secrets", dir); }, 20s)) {
    throw std::runtime_error("gnome-keyring did not start: " + read_file(dir + "/keyring.err"));
  }
}

SecretServiceSession::~SecretServiceSession() {
  // The keyring is a client of the bus, so it ends before the bus does.
  keyring_.reset();
  bus_.reset();
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

RefusingSecretService::RefusingSecretService(const std::string& bus_address, std::string text)
    : text_(std::move(text)), peer_(bus_address, [this](BusPeer& peer, GDBusMessage* call) {
        peer.reply_error(call, "org.freedesktop.DBus.Error.Failed", text_);
      }) {
  // Reply 1 means primary owner. With flag 4, a name that is already taken gives another reply at
  // once, and owns_name_ stays false.
  owns_name_ = peer_.request_name("org.freedesktop.secrets", 4 /* do not queue */) == 1;
}

std::vector<std::string> SecretServiceSession::env() const {
  return {"DBUS_SESSION_BUS_ADDRESS=" + address_};
}

}  // namespace kestrav_test
