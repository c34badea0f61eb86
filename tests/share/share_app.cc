// The application exactly as the `kestrav` program runs it, for end-to-end
// tests of sharing: its shares go to the test's relay, and the test calls its
// page commands. Every record it logs, INFO included, is also written to
// standard error as "[LEVEL] message".
//
// Its environment, besides the application's own:
//   KESTRAV_TEST_RELAY         the relay's "address:port"
//   KESTRAV_TEST_RELAY_CA      PEM file of the relay's trust anchors
//   KESTRAV_TEST_RELAY_NAME    the relay's TLS server name
//   KESTRAV_TEST_SHARE_DOMAIN  the share domain
//   KESTRAV_TEST_SPILL_LIMIT   bytes that all shares may hold on disk
//   KESTRAV_TEST_SPILL_FLOOR   bytes that spilling leaves free at the least
//   KESTRAV_TEST_CONTROL_PORT  a loopback port on which each connection
//                              carries one command message of the page bridge,
//                              {"cmd": <name>, "args": {...}}, ending with a
//                              line feed, and gets the bridge's reply and a
//                              line feed back
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "app/command_bridge.h"
#include "app/shell.h"
#include "bin/application.h"
#include "logging/log.h"
#include "platform/net.h"

namespace {

std::string env_or(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::move(fallback);
}

// Reads one message, up to its line feed.
std::string read_message(const platform::Fd& conn) {
  std::string message;
  char buf[4096];
  while (message.find('\n') == std::string::npos) {
    auto n = platform::read_some(conn, buf);
    if (!n || *n == 0) break;
    message.append(buf, *n);
  }
  return message.substr(0, message.find('\n'));
}

// With a display a command goes where a page's would: the shell's main
// thread. Without one there is no loop to take it, and nothing that needs
// the main thread, so it runs here.
void serve_command(const app::CommandEnv& env, std::shared_ptr<platform::Fd> conn) {
  std::string message = read_message(*conn);
  auto respond = [conn](std::string reply) { (void)platform::write_all(*conn, reply + "\n"); };
  if (env.shell->has_display()) {
    env.shell->post_main(
        [env, message, respond] { app::handle_bridge_message(env, message, respond); });
    return;
  }
  auto parsed = nlohmann::json::parse(message, nullptr, false);
  if (parsed.is_discarded() || !parsed.contains("cmd") || !parsed["cmd"].is_string()) {
    return respond(app::bridge_reply(tl::unexpected<std::string>("malformed message")));
  }
  const app::Command* command = app::find_command(parsed["cmd"].get<std::string>());
  if (!command) return respond(app::bridge_reply(tl::unexpected<std::string>("unknown command")));
  respond(app::bridge_reply(command->handler(env, parsed.value("args", nlohmann::json::object()))));
}

void serve_control(const app::CommandEnv& env, uint16_t port) {
  auto listener = platform::listen_tcp("127.0.0.1", port);
  if (!listener) {
    std::fprintf(stderr, "control port: %s\n", listener.error().c_str());
    std::exit(3);
  }
  std::thread([env, listener = std::make_shared<platform::Fd>(std::move(*listener))] {
    platform::accept_loop(
        *listener,
        [&env](platform::Fd conn) {
          auto shared = std::make_shared<platform::Fd>(std::move(conn));
          std::thread([env, shared] { serve_command(env, shared); }).detach();
        },
        [](const std::string&) {});
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  logging::set_observer([](logging::LogLevel level, std::string_view message) {
    std::string line =
        "[" + std::string(logging::level_name(level)) + "] " + std::string(message) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  });
  app::RunOptions options;
  options.shares.relay_address = env_or("KESTRAV_TEST_RELAY", options.shares.relay_address);
  if (const char* ca = std::getenv("KESTRAV_TEST_RELAY_CA")) options.shares.ca_path = ca;
  options.shares.server_name = env_or("KESTRAV_TEST_RELAY_NAME", options.shares.server_name);
  options.shares.domain = env_or("KESTRAV_TEST_SHARE_DOMAIN", options.shares.domain);
  if (const char* limit = std::getenv("KESTRAV_TEST_SPILL_LIMIT")) {
    options.shares.spill_limit = std::strtoull(limit, nullptr, 10);
  }
  if (const char* floor = std::getenv("KESTRAV_TEST_SPILL_FLOOR")) {
    options.shares.spill_floor = std::strtoull(floor, nullptr, 10);
  }
  const auto port =
      static_cast<uint16_t>(std::atoi(env_or("KESTRAV_TEST_CONTROL_PORT", "0").c_str()));
  options.started = [port](const app::CommandEnv& env) { serve_control(env, port); };
  return kestrav_bin::run_application(argc, argv, std::move(options));
}
