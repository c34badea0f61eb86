/*
 * Carries a page's JSON message to a command handler and the handler's result back as reply text.
 * handle_bridge_message parses the text and wraps `respond` so that each answer passes through
 * bridge_reply; dispatch_command then looks up the command, checks its arguments and either calls
 * the handler directly or queues it with the shell. Early errors leave through the same callback
 * as results.
 */
#include "app/command_bridge.h"

#include <fmt/format.h>

#include "app/command_args.h"
#include "app/shell.h"
#include "platform/panic.h"

namespace app {
namespace {

constexpr std::string_view kMalformedMessage =
    "invalid command message: expected {\"cmd\": <name>, \"args\": <object>}";

// Runs a job's handler; a panic becomes the command's error.
CommandAnswer run_job_handler(const Command& command, const CommandEnv& env,
                              const nlohmann::json& args) {
  // An exception leaving this function would skip the post_main that follows it in the job, and
  // the page would get no answer.
  try {
    return command.handler(env, args);
  } catch (const platform::Panic& p) {
    platform::report_panic(p.description());
    return tl::unexpected(fmt::format("job of command `{}` panicked: {}", command.name, p.text()));
  } catch (const std::exception& e) {
    platform::report_panic(e.what());
    return tl::unexpected(fmt::format("job of command `{}` panicked: {}", command.name, e.what()));
  }
}

}  // namespace

std::string unknown_command_text(std::string_view name) {
  return fmt::format("unknown command `{}`", name);
}

void dispatch_command(const CommandEnv& env, std::string_view name, const nlohmann::json& args,
                      std::function<void(CommandAnswer)> respond) {
  const Command* command = find_command(name);
  if (command == nullptr) return respond(tl::unexpected(unknown_command_text(name)));
  if (auto ok = check_args_object(command->name, args); !ok) {
    return respond(tl::unexpected(ok.error()));
  }
  if (command->runs == Runs::Main) return respond(command->handler(env, args));

  // The job owns copies of everything it touches; its answer travels back to
  // the main thread, where `respond` runs.
  auto respond_box = std::make_shared<std::function<void(CommandAnswer)>>(std::move(respond));
  // `respond` has been moved from by now, and both the job and the failure branch below need it,
  // hence the shared box. `command` can stay a plain pointer because it points into the static
  // table.
  bool started = env.shell->run_job([command, env, args, respond_box] {
    CommandAnswer answer = run_job_handler(*command, env, args);
    env.shell->post_main(
        [respond_box, answer = std::move(answer)]() mutable { (*respond_box)(std::move(answer)); });
  });
  if (!started) {
    (*respond_box)(
        tl::unexpected(fmt::format("job of command `{}` could not be started", command->name)));
  }
}

void handle_bridge_message(const CommandEnv& env, std::string_view message,
                           std::function<void(std::string)> respond) {
  nlohmann::json parsed = nlohmann::json::parse(message, nullptr, false);
  // Order matters: the key lookups are reached only on an object. `args` merely has to exist here;
  // {"cmd": "list_routes", "args": 3} passes and is refused later by check_args_object.
  if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("cmd") ||
      !parsed["cmd"].is_string() || !parsed.contains("args")) {
    return respond(bridge_reply(tl::unexpected(std::string(kMalformedMessage))));
  }
  dispatch_command(
      env, parsed["cmd"].get<std::string>(), parsed["args"],
      [respond = std::move(respond)](CommandAnswer answer) { respond(bridge_reply(answer)); });
}

}  // namespace app
