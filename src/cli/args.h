// The launcher's command line: `kestrav <name> [--port <port>] <command> [...args]`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "deployment.h"

namespace cli {

/// The project's version, as the build sets it.
inline constexpr std::string_view kVersion = deployment::kVersion;

/// The help text, every line ending in "\n".
std::string help_text();
/// "kestrav <version>\n".
std::string version_line();

inline constexpr std::string_view kUsageError =
    "Usage: kestrav <name> [--port <port>] <command> [...args]";
inline constexpr std::string_view kNameError =
    "kestrav route name must include at least one letter or number";
/// The name is the first label of the host "<name>.localhost": no resolver
/// takes a label longer than this.
inline constexpr size_t kMaxNameLength = 63;
inline constexpr std::string_view kNameTooLongError =
    "kestrav route name must be at most 63 characters long";

/// Route name from the first argument: ASCII letters lower-cased, letters and
/// digits kept, each run of other bytes one "-", outer "-" trimmed. Fails
/// with kNameError when nothing is left, with kNameTooLongError when more
/// than kMaxNameLength characters are.
tl::expected<std::string, std::string> route_name(std::string_view arg);

/// A port option's value: present, a decimal number (optional "+") from 1 to
/// 65535. Otherwise "kestrav expected a valid port after {flag}".
tl::expected<uint16_t, std::string> parse_port(std::optional<std::string_view> value,
                                               std::string_view flag);

/// Parses an unsigned 16-bit decimal ("+" allowed, digits only, no overflow).
std::optional<uint16_t> parse_u16(std::string_view s);

struct RunRequest {
  std::string name;
  std::optional<uint16_t> port;  // given with -p/--port
  std::string program;
  std::vector<std::string> args;
};

enum class Action { kHelp, kVersion, kRun };

struct CommandLine {
  Action action = Action::kHelp;
  RunRequest run;  // for kRun
};

/// Parses the arguments that follow the program's own name. Errors are the
/// texts the user sees (exit code 1).
tl::expected<CommandLine, std::string> parse_command_line(const std::vector<std::string>& args);

}  // namespace cli
