#include "proxy/proxy_status.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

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

std::string first_run_marker_path(const std::string& home) {
  return (std::filesystem::path(home) / "Library/Application Support/dev.kestrav.app" /
          ".first-run-complete")
      .string();
}

bool claim_first_run(const std::optional<std::string>& home) {
  if (!home) return false;
  std::filesystem::path marker = first_run_marker_path(*home);
  struct stat st;
  if (::stat(marker.c_str(), &st) == 0) return false;
  std::error_code ec;
  std::filesystem::create_directories(marker.parent_path(), ec);
  if (ec) return false;
  std::ofstream out(marker, std::ios::binary | std::ios::trunc);
  out << "1";
  out.close();
  return !out.fail();
}

bool claim_first_run() {
  const char* home = std::getenv("HOME");
  return claim_first_run(home ? std::optional<std::string>(home) : std::nullopt);
}

bool lsof_names_other_process(std::string_view output, pid_t own_pid) {
  std::string text = platform::decode_utf8_lossy(output);
  std::string own = fmt::format("p{}", own_pid);
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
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

bool is_openable_url(std::string_view url) {
  size_t colon = url.find("://");
  if (colon == std::string_view::npos || colon + 3 == url.size()) return false;
  std::string_view scheme = url.substr(0, colon);
  if (!platform::equals_ignore_ascii_case(scheme, "http") &&
      !platform::equals_ignore_ascii_case(scheme, "https")) {
    return false;
  }
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

tl::expected<void, std::string> open_url(platform::DesktopTools& desktop, const std::string& url) {
  if (!is_openable_url(url)) {
    return tl::unexpected(fmt::format("Only http and https URLs can be opened: {}", url));
  }
  return desktop.open_url(url);
}

tl::expected<void, std::string> copy_text(platform::DesktopTools& desktop, std::string_view text) {
  return desktop.copy_text(text);
}

}  // namespace proxy
