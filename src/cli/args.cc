/*
 * Turns the launcher's arguments into an action and, for a run, a route name, an optional port, a
 * program and its arguments. parse_command_line() drives the rest: it settles help and version
 * from the first argument, normalises the name, reads options up to the first other word and
 * leaves everything after that to the program. The first error ends parsing and its text is
 * returned. The number parsing is also used for HTTP status codes, so zero is refused only where a
 * port is read.
 */
#include "cli/args.h"

#include <fmt/format.h>

#include "platform/text.h"

namespace cli {

std::string version_line() {
  return fmt::format("kestrav {}\n", kVersion);
}

std::string help_text() {
  return version_line() +
         "\n"
         "Run a local dev server and expose it at http://<name>.localhost\n"
         "\n"
         "Usage:\n"
         "  kestrav <name> [--port <port>] <command> [...args]\n"
         "\n"
         "Options:\n"
         "  -p, --port <port>   Port your server listens on (auto-detected if omitted)\n"
         "  -h, --help          Show this help\n"
         "  -V, --version       Show the CLI version\n"
         "\n"
         "Examples:\n"
         "  kestrav web next dev                      # http://web.localhost\n"
         "  kestrav api --port 8080 npm run start     # pin an explicit port\n"
         "  kestrav docs npm run dev                  # auto-detects the port\n";
}

tl::expected<std::string, std::string> route_name(std::string_view arg) {
  std::string name;
  // Set while the last character written is "-", so a run of other bytes, real dashes included,
  // adds just one: "My  App!" becomes "my-app-" here and "my-app" after trimming.
  bool after_dash = false;
  for (char raw : arg) {
    char c = raw;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      name.push_back(c);
      after_dash = false;
    } else if (!after_dash) {
      name.push_back('-');
      after_dash = true;
    }
  }
  // Covers both an empty argument and one that has shrunk to a lone "-".
  auto first = name.find_first_not_of('-');
  if (first == std::string::npos) return tl::unexpected(std::string(kNameError));
  auto last = name.find_last_not_of('-');
  // Measured after trimming: 63 letters followed by "!" make 64 characters, but last - first + 1
  // is 63 and the name passes.
  if (last - first + 1 > kMaxNameLength) return tl::unexpected(std::string(kNameTooLongError));
  return name.substr(first, last - first + 1);
}

std::optional<uint16_t> parse_u16(std::string_view s) {
  unsigned long long v = 0;
  if (!platform::parse_decimal_u64(s, v) || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

tl::expected<uint16_t, std::string> parse_port(std::optional<std::string_view> value,
                                               std::string_view flag) {
  std::optional<uint16_t> port;
  // An absent and an empty value both leave `port` unset and so share the error below with 0 and
  // malformed numbers.
  if (value && !value->empty()) port = parse_u16(*value);
  if (!port || *port == 0) {
    return tl::unexpected(fmt::format("kestrav expected a valid port after {}", flag));
  }
  return *port;
}

tl::expected<CommandLine, std::string> parse_command_line(const std::vector<std::string>& args) {
  CommandLine out;
  if (args.empty() || args[0] == "-h" || args[0] == "--help") {
    out.action = Action::kHelp;
    return out;
  }
  if (args[0] == "-V" || args[0] == "--version") {
    out.action = Action::kVersion;
    return out;
  }
  out.action = Action::kRun;
  RunRequest& run = out.run;
  auto name = route_name(args[0]);
  if (!name) return tl::unexpected(name.error());
  run.name = std::move(*name);

  size_t i = 1;
  // Options count only before the program: in "api npm --port 8080" the loop stops at npm, which
  // receives --port itself. A repeated port option overrides the earlier one.
  while (i < args.size()) {
    const std::string& a = args[i];
    // The "--" itself is dropped, and the next word is the program even if it begins with a dash.
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "-p" || a == "--port") {
      std::optional<std::string_view> value;
      // The next word is taken as the value whatever it is, so "-p next dev" fails on "next"
      // instead of running it.
      if (i + 1 < args.size()) value = args[i + 1];
      auto port = parse_port(value, a);
      if (!port) return tl::unexpected(port.error());
      run.port = *port;
      i += 2;
      continue;
    }
    // The prefix is 7 characters long, so a bare "--port=" passes an empty value on and gets the
    // port error.
    if (a.size() >= 7 && a.starts_with("--port=")) {
      auto port = parse_port(std::string_view(a).substr(7), "--port");
      if (!port) return tl::unexpected(port.error());
      run.port = *port;
      ++i;
      continue;
    }
    break;
  }
  // Reached with nothing left when only a name, or a name and options, were given; the check also
  // keeps args[i] in range.
  if (i >= args.size()) return tl::unexpected(std::string(kUsageError));
  run.program = args[i];
  run.args.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
  return out;
}

}  // namespace cli
