/*
 * Sets up a lasting nftables redirect from one loopback port to the proxy's port.
 * ensure_port_forward first checks the files on disk and stops there if the set-up is complete.
 * Otherwise it runs one shell script, directly when already root, or through pkexec after the user
 * agrees in a dialog. The rule and unit texts are built here and handed to the script as
 * arguments. The check and the script must agree on file names, the include line and its place, or
 * the user would be asked again each time.
 */
#include "proxy/redirect.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/process.h"
#include "platform/text.h"

namespace proxy {
namespace {

// Arguments: $1 system root prefix, $2 rule file text, $3 unit text, $4 nft,
// $5 systemctl. Runs as root with `set -eu`: any failing step stops it.
constexpr std::string_view kScript = R"script(set -eu
root=$1
rule_text=$2
unit_text=$3
nft=$4
systemctl=$5
rule_file="$root/etc/nftables.d/kestrav-proxy.nft"
conf="$root/etc/nftables.conf"
unit_dir="$root/etc/systemd/system"
unit="$unit_dir/kestrav-proxy.service"
include_line='include "/etc/nftables.d/kestrav-proxy.nft"'

# Every file is replaced whole, so that a full disk or a crash leaves the old
# file or the new one, never a torn one: `begin_replace FILE` makes a
# temporary file beside FILE (named in $pending) to write the new bytes to;
# `finish_replace MODE` then gives it the owner and mode of the file it
# replaces (MODE when there is none), flushes it to disk, renames it over
# that file and flushes the directory. A symbolic link is followed: the file
# it points to is replaced. Any failure in between stops the script, and the
# temporary file is removed on the way out.
pending=
trap 'rm -f -- "$pending"' EXIT
begin_replace() {
  target=$(readlink -f -- "$1")
  pending=$(mktemp -- "$target.XXXXXX")
}
finish_replace() {
  if [ -e "$target" ]; then
    cp --attributes-only --preserve=mode,ownership -- "$target" "$pending"
  else
    chmod "$1" -- "$pending"
  fi
  sync -- "$pending"
  mv -f -- "$pending" "$target"
  pending=
  sync -- "${target%/*}"
}

mkdir -p "$root/etc/nftables.d"
begin_replace "$rule_file"
printf '%s' "$rule_text" > "$pending"
finish_replace 644

# Hook the rule file into the system's rules, once, after the last
# "flush ruleset" (indented or not) so that reloading them does not drop the
# table. The file is edited as bytes: whatever it holds besides stays as is.
begin_replace "$conf"
if [ -e "$conf" ]; then
  LC_ALL=C awk -v inc="$include_line" '
    { l = $0; sub(/\r$/, "", l) }
    l == inc { next }
    NR == FNR { if ($0 ~ /^[ \t]*flush ruleset/) last = FNR; next }
    { print }
    FNR == last { print inc; done = 1 }
    END { if (!done) print inc }
  ' "$conf" "$conf" > "$pending"
else
  printf '%s\n' "$include_line" > "$pending"
fi
finish_replace 644

"$nft" -f "$rule_file"

mkdir -p "$unit_dir"
begin_replace "$unit"
printf '%s' "$unit_text" > "$pending"
finish_replace 644
chown root:root "$unit"
chmod 644 "$unit"
if [ -d "$root/run/systemd/system" ]; then
  "$systemctl" daemon-reload
  "$systemctl" enable kestrav-proxy.service
else
  # No systemd running: enable the unit for the next boot by hand.
  mkdir -p "$unit_dir/multi-user.target.wants"
  ln -sfn /etc/systemd/system/kestrav-proxy.service \
    "$unit_dir/multi-user.target.wants/kestrav-proxy.service"
fi
)script";

/// The system root as a prefix for absolute paths: "" for "/".
std::string root_prefix(const std::string& system_root) {
  // Dropping every trailing slash lets callers append a path that begins with one: "/mnt/" and
  // "/etc/x" give "/mnt/etc/x".
  std::string prefix = system_root;
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  return prefix;
}

/// The file's bytes, when it can be read.
std::optional<std::string> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  // An empty file sets the fail bit on buf, not on in, so it comes back as an empty string and not
  // as nullopt.
  return buf.str();
}

/// The file's content when it can be read and is valid UTF-8.
std::optional<std::string> read_utf8_file(const std::string& path) {
  auto text = read_bytes(path);
  // Lossy decoding alters the text only where it is not valid UTF-8, so an unchanged result proves
  // it valid.
  if (!text || platform::decode_utf8_lossy(*text) != *text) return std::nullopt;
  return text;
}

/// The line with its leading blanks and tabs removed.
std::string_view skip_blanks(std::string_view line) {
  size_t start = line.find_first_not_of(" \t");
  // A line of blanks alone gives npos, which substr would answer with an exception.
  return start == std::string_view::npos ? std::string_view() : line.substr(start);
}

/// Lines split at "\n" with one "\r" before it dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into the caller's text, which must outlive them. A final newline adds no empty
  // line: "a\n\nb\n" gives "a", "" and "b".
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
  }
  return lines;
}

// Uses lstat so that a symbolic link counts even when its target is absent. The script's wants
// link has an absolute target, which under another system root points outside that root.
bool exists_no_follow(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Yields run's own error when the command gives no result, and a text with the wait status when it
// ends unsuccessfully. The dialog runs through here too, so declining it is reported in the same
// words.
tl::expected<void, std::string> run_step(const std::vector<std::string>& argv) {
  auto result = platform::run(argv);
  if (!result) return tl::unexpected(result.error());
  if (!platform::exited_successfully(result->wait_status)) {
    return tl::unexpected("port-forward setup failed with status " +
                          platform::describe_wait_status(result->wait_status));
  }
  return {};
}

}  // namespace

RedirectOptions RedirectOptions::for_this_process() {
  RedirectOptions options;
  options.is_root = ::geteuid() == 0;
  // A variable set to the empty string counts as unset.
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
  };
  options.has_display = set("DISPLAY") || set("WAYLAND_DISPLAY");
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // If the link cannot be read, executable_dir keeps its default.
  if (!ec) options.executable_dir = exe.parent_path().string();
  return options;
}

std::string system_path(const std::string& system_root, std::string_view path) {
  return root_prefix(system_root) + std::string(path);
}

// The empty table declaration comes first because deleting a table that does not exist is an
// error, which would fail the first load. Deleting before defining keeps repeated loads from
// piling up duplicate rules. The rule must stay on a line of its own, since port_forward_in_place
// searches for exactly that line.
std::string rule_file_text() {
  return fmt::format(
      "# Kestrav: loopback TCP port {from} goes to the local proxy on port {to}.\n"
      "# Loading this file replaces only the table below.\n"
      "table ip {table} {{}}\n"
      "delete table ip {table}\n"
      "table ip {table} {{\n"
      "\tchain output {{\n"
      "\t\ttype nat hook output priority -100; policy accept;\n"
      "\t\t{rule}\n"
      "\t}}\n"
      "}}\n",
      fmt::arg("from", kRedirectFromPort), fmt::arg("to", kRedirectToPort),
      fmt::arg("table", kRedirectTable), fmt::arg("rule", kRedirectRule));
}

// The unit loads the rules at boot, after nftables.service, so a flush done by that service cannot
// remove the table afterwards. The rule file's path carries no system root prefix, because the
// unit runs on the system once booted.
std::string unit_file_text(const std::string& nft) {
  return fmt::format(
      "[Unit]\n"
      "Description=Kestrav: redirect loopback port {from} to the local proxy on port {to}\n"
      "After=nftables.service\n"
      "\n"
      "[Service]\n"
      "Type=oneshot\n"
      "RemainAfterExit=yes\n"
      "ExecStart={nft} -f {rule_file}\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      fmt::arg("from", kRedirectFromPort), fmt::arg("to", kRedirectToPort), fmt::arg("nft", nft),
      fmt::arg("rule_file", kRuleFile));
}

// Judges by files alone and does not ask the kernel which rules are loaded. Any missing piece
// gives false, which makes ensure_port_forward run the whole script again.
bool port_forward_in_place(const std::string& system_root) {
  // The system's file is the administrator's: any bytes may stand in it.
  auto conf = read_bytes(system_path(system_root, kNftablesConf));
  if (!conf) return false;
  auto rules = read_utf8_file(system_path(system_root, kRuleFile));
  if (!rules) return false;
  if (!exists_no_follow(system_path(system_root, kUnitFile))) return false;
  if (!exists_no_follow(system_path(system_root, kUnitWantsLink))) return false;

  auto lines = split_lines(*conf);
  std::optional<size_t> last_flush, last_include;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (skip_blanks(lines[i]).starts_with("flush ruleset")) last_flush = i;
    // Only the exact, unindented line counts, matching the comparison in the script's awk program;
    // a flush may be indented in both.
    if (lines[i] == kIncludeLine) last_include = i;
  }
  if (!last_include) return false;
  if (last_flush && *last_flush > *last_include) return false;

  for (std::string_view line : split_lines(*rules)) {
    if (skip_blanks(line) == kRedirectRule) return true;
  }
  return false;
}

std::string_view port_forward_script() {
  return kScript;
}

// With "-c", the shell takes the first word after the script as $0, so the system root becomes $1.
// The order must follow the script's assignments. Passing the texts as separate arguments spares
// them any shell quoting.
std::vector<std::string> script_command(const RedirectOptions& options) {
  return {options.tools.shell,
          "-c",
          std::string(kScript),
          "kestrav-port-forward",
          root_prefix(options.system_root),
          rule_file_text(),
          unit_file_text(options.tools.nft),
          options.tools.nft,
          options.tools.systemctl};
}

std::optional<std::string> prompt_icon(const std::optional<std::string>& executable_dir) {
  if (!executable_dir) return std::nullopt;
  // For an executable in /opt/k/bin this leads to /opt/k/share/kestrav; canonical later resolves
  // the "..".
  std::filesystem::path share = std::filesystem::path(*executable_dir) / "../share/kestrav";
  for (const char* candidate : {"icons/prompt-icon.png", "prompt-icon.png", "icon.png"}) {
    std::error_code ec;
    auto path = share / candidate;
    if (!std::filesystem::exists(path, ec)) continue;
    auto canonical = std::filesystem::canonical(path, ec);
    // The first candidate that exists decides: if its path cannot be resolved, no later one is
    // tried.
    if (ec) return std::nullopt;
    return platform::decode_utf8_lossy(canonical.string());
  }
  return std::nullopt;
}

// Each option is one argv element, so spaces in the message need no quoting, and --no-markup has
// zenity show it literally. Without an icon file, a named theme icon is used.
std::vector<std::string> dialog_command(const RedirectOptions& options) {
  std::vector<std::string> argv = {options.tools.zenity,
                                   "--question",
                                   "--title=Kestrav",
                                   "--no-markup",
                                   "--text=" + std::string(kPromptMessage),
                                   "--ok-label=Continue",
                                   "--cancel-label=Not Now"};
  if (auto icon = prompt_icon(options.executable_dir)) {
    argv.push_back("--window-icon=" + *icon);
  } else {
    argv.push_back("--icon-name=dialog-information");
  }
  return argv;
}

// The order matters: the file check comes first, so a finished set-up never prompts, and root
// skips the dialog and needs no display. Success means the script exited successfully; the files
// are not checked again.
tl::expected<void, std::string> ensure_port_forward(const RedirectOptions& options) {
  if (port_forward_in_place(options.system_root)) return {};
  if (options.is_root) return run_step(script_command(options));
  if (!options.has_display) return tl::unexpected(std::string(kNoDisplayError));

  // "Not Now" ends the dialog with status 1 before anything runs as root.
  if (auto answered = run_step(dialog_command(options)); !answered) return answered;
  // The same command as for root, with pkexec in front. A refused authorisation also ends pkexec
  // with a failing status, so it returns as an error from run_step.
  std::vector<std::string> privileged = script_command(options);
  privileged.insert(privileged.begin(), options.tools.pkexec);
  return run_step(privileged);
}

}  // namespace proxy
