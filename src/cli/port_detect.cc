/*
 * Guesses a development server's port from its command line, then looks for the real listener. The
 * guess is only a preference: detect_port_from_child repeats passes in which pgrep output becomes
 * a list of process ids, lsof output for those ids becomes a set of ports, and choose_port picks
 * one, favouring the guess. A tool that fails under run_system_tool yields empty text, which reads
 * as no children or no ports, so a later pass simply tries again.
 */
#include "cli/port_detect.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "cli/args.h"
#include "platform/text.h"

namespace cli {
namespace {

// Calls `fn` with each line of `text`; a "\r" before the line feed is dropped.
template <typename Fn>
void for_each_line(std::string_view text, Fn fn) {
  // "a\r\nb\n" gives "a" and "b": a final line feed adds no empty line. A last line without a line
  // feed keeps its "\r".
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    fn(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// The last name component of a path, as path libraries define it: "." parts
// and repeated or trailing "/" ignored; none for "", "/", "." or a path
// ending in "..".
std::optional<std::string_view> file_name(std::string_view path) {
  std::optional<std::string_view> last;
  size_t i = 0;
  // The bound includes path.size() so that the empty part after a trailing "/" is visited and
  // skipped: "/usr/./bin/vite/" gives "vite".
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (!part.empty() && part != ".") last = part;
    i = j + 1;
  }
  if (!last || *last == "..") return std::nullopt;
  return last;
}

struct ToolPort {
  std::string_view word;
  uint16_t port;
};
// Order matters, as the first word found in the command text wins: "storybook dev --builder vite"
// gives 6006, not 5173.
constexpr ToolPort kToolPorts[] = {
    {"storybook", 6006}, {"gatsby", 8000}, {"astro", 4321}, {"vite", 5173}, {"svelte-kit", 5173},
};
constexpr uint16_t kDefaultGuess = 3000;
constexpr uint16_t kDebuggerPort = 9229;

}  // namespace

std::string run_system_tool(const std::string& program, const std::vector<std::string>& args) {
  return capture(program, args,
                 program == "lsof" ? ExitPolicy::kAnyExit : ExitPolicy::kRequireSuccess);
}

std::vector<uint32_t> parse_pid_lines(std::string_view output) {
  std::vector<uint32_t> pids;
  for_each_line(output, [&](std::string_view line) {
    unsigned long long v = 0;
    auto trimmed = platform::trim_unicode_whitespace(line);
    // The range is checked before narrowing; otherwise 4294967296 would turn into process id 0.
    if (platform::parse_decimal_u64(trimmed, v) && v <= 0xFFFFFFFFull) {
      pids.push_back(static_cast<uint32_t>(v));
    }
  });
  return pids;
}

// A process is listed before the children found through it, which lets signal_trees reach leaves
// first by going backwards. If 10 has children 11 and 12, and 11 has child 13, the result is 10,
// 11, 12, 13, with 12 searched before 11.
std::vector<uint32_t> descendant_pids(uint32_t root, const CaptureFn& run) {
  std::vector<uint32_t> result{root};
  std::vector<uint32_t> work{root};
  while (!work.empty()) {
    uint32_t pid = work.back();
    work.pop_back();
    for (uint32_t child : parse_pid_lines(run("pgrep", {"-P", std::to_string(pid)}))) {
      // Ids can be reused while the walk runs; skipping known ones keeps it finite and the list
      // free of duplicates.
      if (std::find(result.begin(), result.end(), child) != result.end()) continue;
      result.push_back(child);
      work.push_back(child);
    }
  }
  return result;
}

std::set<uint16_t> parse_listen_ports(std::string_view lsof_output) {
  std::set<uint16_t> ports;
  for_each_line(lsof_output, [&](std::string_view line) {
    // The last colon copes with IPv6 addresses: "[::1]:3000 (LISTEN)" leaves "3000 (LISTEN)",
    // whose first word is the port.
    auto colon = line.rfind(':');
    if (colon == std::string_view::npos) return;
    auto words = platform::split_unicode_whitespace(line.substr(colon + 1));
    if (words.empty()) return;
    if (auto port = parse_u16(words[0])) ports.insert(*port);
  });
  return ports;
}

uint16_t detect_port_hint(std::string_view program, const std::vector<std::string>& args,
                          std::optional<std::string_view> port_env) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::optional<std::string_view> value;
    // The first port option settles the scan. If its value is missing or does not parse, later
    // options are not tried: "--port abc --port 4000" falls through to PORT and the tool names.
    if (a == "--port" || a == "-p") {
      if (i + 1 == args.size()) break;
      value = args[i + 1];
    } else if (a.starts_with("--port=")) {
      value = std::string_view(a).substr(7);
      if (value->empty()) break;
    } else {
      continue;
    }
    if (auto port = parse_u16(*value)) return *port;
    break;
  }

  if (port_env) {
    if (auto port = parse_u16(*port_env); port && *port != 0) return *port;
  }

  // Only the program's last path component counts, so a directory called vite does not match in
  // /src/vite/bin/astro, which gives 4321. Arguments are searched whole, which finds the tool
  // behind a runner such as "npx vite".
  std::string text = platform::ascii_lower(file_name(program).value_or(program));
  text += ' ';
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) text += ' ';
    text += platform::ascii_lower(args[i]);
  }
  for (const auto& row : kToolPorts) {
    if (text.find(row.word) != std::string::npos) return row.port;
  }
  return kDefaultGuess;
}

uint16_t detect_port_hint(std::string_view program, const std::vector<std::string>& args) {
  const char* env = std::getenv("PORT");
  std::optional<std::string_view> port_env;
  if (env) port_env = env;
  return detect_port_hint(program, args, port_env);
}

std::optional<uint16_t> choose_port(const std::set<uint16_t>& candidates, uint16_t hint) {
  if (candidates.contains(hint)) return hint;
  // The set iterates in ascending order: {3001, 9229, 24678} with hint 3000 gives 3001. With 9229
  // alone there is no choice, and the caller keeps looking.
  for (uint16_t port : candidates) {
    if (port != kDebuggerPort) return port;
  }
  return std::nullopt;
}

std::optional<uint16_t> detect_port_from_child(ChildProcess& child, uint16_t hint,
                                               const Timings& timings, const CaptureFn& run,
                                               const std::function<bool()>& stop) {
  auto deadline = std::chrono::steady_clock::now() + timings.detect_window;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline || stop()) return std::nullopt;
    // A failed status query is not taken as an exit; the passes go on until the deadline.
    if (auto exited = child.try_wait(); exited && exited->has_value()) return std::nullopt;

    auto pids = descendant_pids(static_cast<uint32_t>(child.pid()), run);
    std::string joined;
    for (uint32_t pid : pids) {
      if (!joined.empty()) joined += ',';
      joined += std::to_string(pid);
    }
    // -a joins the filters with "and"; without it lsof would also list other processes' listeners.
    // -P keeps ports numeric, as parse_listen_ports needs, and -n avoids slow host name lookups.
    auto ports =
        parse_listen_ports(run("lsof", {"-nP", "-iTCP", "-sTCP:LISTEN", "-a", "-p", joined}));
    if (auto port = choose_port(ports, hint)) return port;
    std::this_thread::sleep_for(timings.detect_pass_interval);
  }
}

}  // namespace cli
