// The proxy status record shown by the popover, the first-run marker, the
// check for another listener on the proxy port, and the thin wrappers that
// open URLs and fill the clipboard.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

#include "platform/desktop.h"
#include "platform/guarded.h"

namespace proxy {

/// What the popover shows about the proxy.
struct ProxyReport {
  bool running = false;
  bool conflict = false;
  uint16_t port = 0;
  std::string message;

  bool operator==(const ProxyReport&) const = default;
};

/// {"running", "conflict", "port", "message"} in that order.
nlohmann::ordered_json to_json(const ProxyReport& report);

/// The one record per process; poisoning panics with "proxy status poisoned".
using ProxyStatus = platform::Guarded<ProxyReport>;

/// The record as start-up creates it: not running, no conflict, `port`,
/// "Starting".
std::shared_ptr<ProxyStatus> proxy_status(uint16_t port);

/// The record after starting the proxy: "Port {port} in use" when it listens
/// and another process listens too, "Running" when it listens alone, "Proxy
/// not running" when its listener could not be opened.
ProxyReport report_after_start(uint16_t port, bool listening, bool foreign_listener);

/// Replaces all four fields at once.
void set_report(ProxyStatus& status, const ProxyReport& report);

/// A copy of the current record.
ProxyReport current_report(ProxyStatus& status);

/// "<home>/Library/Application Support/dev.kestrav.app/.first-run-complete".
std::string first_run_marker_path(const std::string& home);

/// True exactly when the marker did not exist and has now been written
/// (content "1"), creating the folder as needed. False without a home, when
/// the marker exists, or when creating it fails.
bool claim_first_run(const std::optional<std::string>& home);
/// The same for $HOME.
bool claim_first_run();

/// Whether `lsof -Fp` output names a process other than `own_pid`: a line
/// "p<pid>" that is not exactly "p<own_pid>".
bool lsof_names_other_process(std::string_view output, pid_t own_pid);

/// True when a process other than `own_pid` listens on TCP `port` (IPv4 or
/// IPv6), as `lsof -nP -iTCP:<port> -sTCP:LISTEN -Fp` reports it. False when
/// lsof cannot be started; its exit status is ignored.
bool port_has_foreign_listener(uint16_t port, const std::string& lsof = "lsof",
                               pid_t own_pid = ::getpid());

/// Whether `url` may be handed to the browser: an http or https URL (scheme
/// in any letter case) with no blanks or control characters.
bool is_openable_url(std::string_view url);

/// Opens an http or https URL in the default browser; anything else is
/// refused with "Only http and https URLs can be opened: {url}".
tl::expected<void, std::string> open_url(platform::DesktopTools& desktop, const std::string& url);

/// Puts `text` on the clipboard.
tl::expected<void, std::string> copy_text(platform::DesktopTools& desktop, std::string_view text);

}  // namespace proxy
