/*
 * Holds the shared proxy status record and works out its message. The record begins as "Starting";
 * report_after_start builds a later report from two flags, one of which port_has_foreign_listener
 * can supply by parsing lsof output. set_report and current_report go through the record's lock.
 */
#include "proxy/proxy_status.h"

#include <fmt/format.h>

#include "platform/process.h"
#include "platform/text.h"

namespace proxy {

nlohmann::ordered_json to_json(const ProxyReport& report) {
  nlohmann::ordered_json j;
  j["running"] = report.running;
  j["conflict"] = report.conflict;
  j["port"] = report.port;
  j["message"] = report.message;
  return j;
}

std::shared_ptr<ProxyStatus> proxy_status(uint16_t port) {
  return std::make_shared<ProxyStatus>("proxy status", ProxyReport{false, false, port, "Starting"});
}

ProxyReport report_after_start(uint16_t port, bool listening, bool foreign_listener) {
  if (!listening) return {false, false, port, "Proxy not running"};
  if (foreign_listener) return {true, true, port, fmt::format("Port {} in use", port)};
  return {true, false, port, "Running"};
}

void set_report(ProxyStatus& status, const ProxyReport& report) {
  *status.lock() = report;
}

ProxyReport current_report(ProxyStatus& status) {
  return *status.lock();
}

bool lsof_names_other_process(std::string_view output, pid_t own_pid) {
  std::string text = platform::decode_utf8_lossy(output);
  std::string own = fmt::format("p{}", own_pid);
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // The last line may lack a newline; npos + 1 wraps to 0, so substr would return the same text
    // again and the loop would never end.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The whole line is compared: with own_pid 12, "p123" still counts as another process.
    if (line.starts_with('p') && line != own) return true;
  }
  return false;
}

bool port_has_foreign_listener(uint16_t port, const std::string& lsof, pid_t own_pid) {
  auto result =
      platform::run({lsof, "-nP", fmt::format("-iTCP:{}", port), "-sTCP:LISTEN", "-Fp"}, true);
  if (!result) return false;
  return lsof_names_other_process(result->output, own_pid);
}

}  // namespace proxy
