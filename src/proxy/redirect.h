// Port-80 redirection: browsers ask for http://<name>.localhost/ on port 80,
// which an unprivileged process cannot bind, so an nftables nat rule in a
// table of Kestrav's own sends loopback TCP port 80 to the proxy on 8080.
//
// Installed once, with administrator rights, by a small shell script:
//   - the rule file, which replaces only Kestrav's table when loaded (it
//     never flushes the ruleset and loading it twice changes nothing);
//   - an include line in the system's nftables.conf, placed after any
//     "flush ruleset", so a reload of the system's rules keeps it (the
//     file is the administrator's: it is edited as bytes, and replaced
//     whole, like every file the script writes, so a full disk cannot leave
//     it torn);
//   - a systemd unit, enabled for boot, that loads the rule file.
// Every later start finds the files in place and asks nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace proxy {

inline constexpr uint16_t kRedirectFromPort = 80;
inline constexpr uint16_t kRedirectToPort = 8080;
inline constexpr std::string_view kRedirectTable = "kestrav_proxy";
inline constexpr std::string_view kRedirectRule =
    "oifname \"lo\" ip daddr 127.0.0.1 tcp dport 80 redirect to :8080";
/// System paths, relative to the system root.
inline constexpr std::string_view kRuleFile = "/etc/nftables.d/kestrav-proxy.nft";
inline constexpr std::string_view kNftablesConf = "/etc/nftables.conf";
inline constexpr std::string_view kUnitName = "kestrav-proxy.service";
inline constexpr std::string_view kUnitFile = "/etc/systemd/system/kestrav-proxy.service";
inline constexpr std::string_view kUnitWantsLink =
    "/etc/systemd/system/multi-user.target.wants/kestrav-proxy.service";
/// The line that hooks the rule file into nftables.conf.
inline constexpr std::string_view kIncludeLine = "include \"/etc/nftables.d/kestrav-proxy.nft\"";

inline constexpr std::string_view kPromptMessage =
    "Kestrav needs one-time admin access to set up a local proxy in order to enable localhost "
    "URLs. Required to continue.";
inline constexpr std::string_view kNoDisplayError =
    "administrator access cannot be asked for without a display";

/// Programs the setup starts; plain names are searched in PATH.
struct RedirectTools {
  std::string shell = "/bin/sh";
  /// Also written into the unit, so it must be absolute.
  std::string nft = "/usr/sbin/nft";
  std::string systemctl = "systemctl";
  std::string zenity = "zenity";
  std::string pkexec = "pkexec";
};

struct RedirectOptions {
  /// Prefix of every system path ("/" on a real system, a fixture in tests).
  std::string system_root = "/";
  RedirectTools tools;
  /// Already root: the script runs directly, with no dialog.
  bool is_root = false;
  /// A display to show the dialog and the password prompt on.
  bool has_display = false;
  /// Where the running executable lies; the dialog's icon is looked for
  /// beside it. None: the stock icon.
  std::optional<std::string> executable_dir;

  /// The real system: root "/", the standard tools, this process's user, a
  /// display when DISPLAY or WAYLAND_DISPLAY is set.
  static RedirectOptions for_this_process();
};

/// `path` (absolute) under `system_root`.
std::string system_path(const std::string& system_root, std::string_view path);

/// The content of the rule file.
std::string rule_file_text();

/// The content of the systemd unit that loads the rule file with `nft`.
std::string unit_file_text(const std::string& nft);

/// Whether the redirection is installed: nftables.conf can be read (as bytes)
/// and the rule file as UTF-8; the unit file exists and is enabled;
/// nftables.conf has the include line, after every line that starts with
/// "flush ruleset" (leading blanks ignored); and the rule file has the rule
/// (leading blanks ignored). Any failure: false.
bool port_forward_in_place(const std::string& system_root);

/// The privileged script. Its arguments: system root prefix ("" for "/"),
/// rule file text, unit file text, nft, systemctl.
std::string_view port_forward_script();

/// The arguments that run the script through `shell` (without pkexec).
std::vector<std::string> script_command(const RedirectOptions& options);

/// The zenity command line of the dialog, with "Not Now" and "Continue".
std::vector<std::string> dialog_command(const RedirectOptions& options);

/// The icon beside the executable ("../share/kestrav/icons/prompt-icon.png",
/// "../share/kestrav/prompt-icon.png", "../share/kestrav/icon.png"), made
/// canonical; none when there is none.
std::optional<std::string> prompt_icon(const std::optional<std::string>& executable_dir);

/// Makes sure the redirection is installed; blocks through the dialog and the
/// script when it is not. Errors: a start error's text, kNoDisplayError, or
/// "port-forward setup failed with status " + how the dialog or the script
/// ended (e.g. "exit status: 1" for "Not Now").
tl::expected<void, std::string> ensure_port_forward(const RedirectOptions& options);

}  // namespace proxy
