// The proxy status record shown by the popover, and the check for another
// listener on the proxy port that decides its message.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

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

/// Whether `lsof -Fp` output names a process other than `own_pid`: a line
/// "p<pid>" that is not exactly "p<own_pid>".
bool lsof_names_other_process(std::string_view output, pid_t own_pid);

/// True when a process other than `own_pid` listens on TCP `port` (IPv4 or
/// IPv6), as `lsof -nP -iTCP:<port> -sTCP:LISTEN -Fp` reports it. False when
/// lsof cannot be started; its exit status is ignored.
bool port_has_foreign_listener(uint16_t port, const std::string& lsof = "lsof",
                               pid_t own_pid = ::getpid());

}  // namespace proxy
