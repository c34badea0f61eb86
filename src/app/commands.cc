/*
 * Implements the commands behind the bridge and the table that names them. find_command yields a
 * table entry; its handler reads arguments through CommandArgs, calls into auth, proxy, share or
 * the shell through `env`, and converts the outcome to JSON or an error text. What lasts between
 * calls lives in the state that `env.ctx` points to. Entries marked Job run off the main thread,
 * so they can overlap with Main ones on that state.
 */
#include "app/commands.h"

#include <array>

#include "app/command_args.h"
#include "app/shell.h"
#include "app/traffic_detail.h"
#include "app/windows.h"
#include "auth/auth_manager.h"
#include "proxy/desktop_actions.h"
#include "proxy/proxy_status.h"
#include "proxy/replay.h"
#include "proxy/routes.h"
#include "proxy/traffic_log.h"
#include "share/public_share.h"
#include "share/share_manager.h"

namespace app {
namespace {

using nlohmann::ordered_json;

// Needs a proxy::to_json overload for T. Starting from array() makes an empty vector come out as
// [], where a default-constructed value would be null.
template <typename T>
ordered_json json_list(const std::vector<T>& items) {
  ordered_json list = ordered_json::array();
  for (const T& item : items) list.push_back(proxy::to_json(item));
  return list;
}

// Turns an operation's success-or-error-text into the command's answer:
// null on success.
CommandAnswer null_or_error(const tl::expected<void, std::string>& r) {
  if (!r) return tl::unexpected(r.error());
  return ordered_json(nullptr);
}

// Hands one read argument to `work`; a missing or mistyped one is the answer.
template <typename T, typename Work>
CommandAnswer with_arg(const ArgResult<T>& arg, Work work) {
  // `work` runs before this returns, which is why the handlers' lambdas may capture `env` by
  // reference. After a failed read it is not called at all, so the operation has no effect.
  if (!arg) return tl::unexpected(arg.error());
  return work(*arg);
}

CommandAnswer auth_status(const CommandEnv& env, const nlohmann::json&) {
  return auth::to_json(env.ctx.auth->ensure_fresh());
}

CommandAnswer auth_request_code(const CommandEnv& env, const nlohmann::json& json) {
  return with_arg(
      CommandArgs("auth_request_code", json).text("email"),
      [&](const std::string& email) { return null_or_error(env.ctx.auth->request_code(email)); });
}

// A wrong code is no error: the answer is the status that says so.
CommandAnswer auth_verify_code(const CommandEnv& env, const nlohmann::json& json) {
  // Arguments are read one at a time and the first failure is returned: with both missing, the
  // error is about `email`, and verify_code is not called.
  CommandArgs args("auth_verify_code", json);
  auto email = args.text("email");
  if (!email) return tl::unexpected(email.error());
  auto code = args.text("code");
  if (!code) return tl::unexpected(code.error());
  return auth::to_json(env.ctx.auth->verify_code(*email, *code));
}

CommandAnswer auth_logout(const CommandEnv& env, const nlohmann::json&) {
  return auth::to_json(auth::auth_logout(*env.ctx.auth));
}

CommandAnswer list_routes(const CommandEnv& env, const nlohmann::json&) {
  ordered_json list = ordered_json::array();
  // Routes are converted by route_to_json, not by a to_json call, so json_list is not used here.
  for (const proxy::Route& r : proxy::routes(*env.ctx.routes)) {
    list.push_back(proxy::route_to_json(r));
  }
  return list;
}

CommandAnswer set_route_enabled(const CommandEnv& env, const nlohmann::json& json) {
  CommandArgs args("set_route_enabled", json);
  auto name = args.text("name");
  if (!name) return tl::unexpected(name.error());
  auto enabled = args.boolean("enabled");
  if (!enabled) return tl::unexpected(enabled.error());
  auto route = proxy::set_enabled(*env.ctx.routes, *name, *enabled);
  // An empty result from set_enabled is answered as an unknown name; otherwise the answer is the
  // route it returned.
  if (!route) return tl::unexpected("Unknown route: " + *name);
  return proxy::route_to_json(*route);
}

CommandAnswer open_route_url(const CommandEnv& env, const nlohmann::json& json) {
  return with_arg(CommandArgs("open_route_url", json).text("url"), [&](const std::string& url) {
    return null_or_error(proxy::open_url(*env.ctx.desktop, url));
  });
}

CommandAnswer copy_text(const CommandEnv& env, const nlohmann::json& json) {
  return with_arg(CommandArgs("copy_text", json).text("text"), [&](const std::string& text) {
    return null_or_error(proxy::copy_text(*env.ctx.desktop, text));
  });
}

CommandAnswer proxy_status(const CommandEnv& env, const nlohmann::json&) {
  return proxy::to_json(proxy::current_report(*env.ctx.status));
}

using Service = std::optional<std::string>;

CommandAnswer list_traffic(const CommandEnv& env, const nlohmann::json& json) {
  // `service` may be empty and is passed on as it is, leaving its meaning to proxy::traffic;
  // with_arg's error branch covers failed reads only.
  return with_arg(CommandArgs("list_traffic", json).optional_text("service"),
                  [&](const Service& service) -> CommandAnswer {
                    return json_list(proxy::traffic(*env.ctx.traffic, service));
                  });
}

CommandAnswer list_traffic_meta(const CommandEnv& env, const nlohmann::json& json) {
  return with_arg(CommandArgs("list_traffic_meta", json).optional_text("service"),
                  [&](const Service& service) -> CommandAnswer {
                    return json_list(proxy::traffic_meta(*env.ctx.traffic, service));
                  });
}

// The record with what it knows of the request beyond its text.
CommandAnswer traffic_detail(const CommandEnv& env, const nlohmann::json& json) {
  return with_arg(
      CommandArgs("traffic_detail", json).u64("seq"),
      [&](uint64_t seq) -> CommandAnswer { return traffic_detail_json(*env.ctx.traffic, seq); });
}

CommandAnswer clear_traffic(const CommandEnv& env, const nlohmann::json& json) {
  return with_arg(CommandArgs("clear_traffic", json).optional_text("service"),
                  [&](const Service& service) -> CommandAnswer {
                    proxy::clear_traffic(*env.ctx.traffic, service);
                    return ordered_json(nullptr);
                  });
}

CommandAnswer send_request(const CommandEnv& env, const nlohmann::json& json) {
  // All five arguments are read before anything is sent, so a bad `body`, the last one, still
  // stops the request.
  CommandArgs args("send_request", json);
  auto service = args.text("service");
  if (!service) return tl::unexpected(service.error());
  auto method = args.text("method");
  if (!method) return tl::unexpected(method.error());
  auto path = args.text("path");
  if (!path) return tl::unexpected(path.error());
  auto headers = args.headers("headers");
  if (!headers) return tl::unexpected(headers.error());
  auto body = args.text("body");
  if (!body) return tl::unexpected(body.error());
  auto entry = proxy::send_request(*env.ctx.routes, *env.ctx.traffic, *service, *method, *path,
                                   *headers, *body, env.replay_limits);
  if (!entry) return tl::unexpected(entry.error());
  return proxy::to_json(*entry);
}

// Brings an open inspector forward, still showing the route it was opened
// for; otherwise opens one for `route`.
CommandAnswer open_inspector(const CommandEnv& env, const nlohmann::json& json) {
  return with_arg(CommandArgs("open_inspector", json).text("route"), [&](const std::string& route) {
    // On a HeadlessShell show_window returns false and create_window fails, so the answer is that
    // shell's error text. The explicit CommandAnswer gives both returns one type, which the
    // lambda's deduced return type requires.
    if (env.shell->show_window(kInspectorLabel)) return CommandAnswer(ordered_json(nullptr));
    return null_or_error(env.shell->create_window(inspector_window(route)));
  });
}

CommandAnswer list_shares(const CommandEnv& env, const nlohmann::json&) {
  ordered_json list = ordered_json::array();
  // Each share becomes a two-element array, not an object: a single share of route `web` gives
  // [["web", url]], and no shares give [].
  for (const auto& [route, url] : share::shares(*env.ctx.shares)) {
    list.push_back(ordered_json::array({route, url}));
  }
  return list;
}

CommandAnswer start_public_share(const CommandEnv& env, const nlohmann::json& json) {
  return with_arg(CommandArgs("start_public_share", json).text("name"),
                  [&](const std::string& name) -> CommandAnswer {
                    auto url = share::start_public_share(*env.ctx.auth, *env.ctx.routes,
                                                         env.ctx.traffic, *env.ctx.shares, name);
                    // This return and the next have different types, so the lambda has to spell
                    // out CommandAnswer as its result.
                    if (!url) return tl::unexpected(url.error());
                    return ordered_json(*url);
                  });
}

// Blocks the main thread until the share's agent has stopped.
CommandAnswer stop_public_share(const CommandEnv& env, const nlohmann::json& json) {
  return with_arg(CommandArgs("stop_public_share", json).text("name"),
                  [&](const std::string& name) -> CommandAnswer {
                    // The null answer follows only once stop_share has returned, so a page that
                    // receives it knows the call is over.
                    share::stop_share(*env.ctx.shares, name);
                    return ordered_json(nullptr);
                  });
}

CommandAnswer quit_app(const CommandEnv& env, const nlohmann::json&) {
  // HeadlessShell's quit only records the code and wakes the loop, so there this handler still
  // returns its answer.
  env.shell->quit(0);
  return ordered_json(nullptr);
}

// Each name appears twice, here and in the handler's CommandArgs, and the two must stay equal for
// argument errors to name the right command. Runs decides the thread: a Main handler holds up the
// main thread until it returns, while a Job handler must tolerate running beside others. On a
// shell whose run_job returns false, Job entries are answered with "could not be started" and
// their handlers never run.
constexpr std::array kCommands = {
    Command{"auth_status", Runs::Job, auth_status},
    Command{"auth_request_code", Runs::Job, auth_request_code},
    Command{"auth_verify_code", Runs::Job, auth_verify_code},
    Command{"auth_logout", Runs::Main, auth_logout},
    Command{"list_routes", Runs::Main, list_routes},
    Command{"set_route_enabled", Runs::Main, set_route_enabled},
    Command{"open_route_url", Runs::Main, open_route_url},
    Command{"copy_text", Runs::Main, copy_text},
    Command{"proxy_status", Runs::Main, proxy_status},
    Command{"list_traffic", Runs::Main, list_traffic},
    Command{"list_traffic_meta", Runs::Main, list_traffic_meta},
    Command{"traffic_detail", Runs::Main, traffic_detail},
    Command{"clear_traffic", Runs::Main, clear_traffic},
    Command{"send_request", Runs::Job, send_request},
    Command{"open_inspector", Runs::Main, open_inspector},
    Command{"list_shares", Runs::Main, list_shares},
    Command{"start_public_share", Runs::Job, start_public_share},
    Command{"stop_public_share", Runs::Main, stop_public_share},
    Command{"quit_app", Runs::Main, quit_app},
};

}  // namespace

// The span views static storage, so it and its entries stay valid while the program runs.
std::span<const Command> command_table() {
  return kCommands;
}

// A linear scan returns the first match, so a repeated name would hide the later entry. The
// comparison is case-sensitive: `Quit_App` yields null. Callers may keep the pointer, as queued
// jobs do.
const Command* find_command(std::string_view name) {
  for (const Command& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

}  // namespace app
