#include "proxy/replay.h"

#include <fmt/format.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "platform/net.h"
#include "platform/os_error.h"
#include "platform/text.h"
#include "proxy/http_head.h"

namespace proxy {
namespace {

using Clock = std::chrono::steady_clock;

/// Adds a header line naming why the response was cut, at the end of the
/// head it shows (past interim heads), or after what there is of one.
std::string with_cut_note(std::string response, const std::string& note) {
  std::string line = "X-Kestrav-Replay: " + note + "\r\n";
  ResponseHeads heads;
  heads.feed(response);
  if (auto end = heads.shown_end()) {
    // Before the empty line that ends it, whichever line end it has.
    size_t blank = *end >= 2 && response[*end - 2] == '\r' ? 2 : 1;
    return response.insert(*end - blank, line);
  }
  return response + "\r\n" + line + "\r\n";
}

struct Response {
  std::string bytes;
  std::optional<std::string> cut;  // why reading stopped before the end
};

tl::expected<Response, std::string> read_response(const platform::Fd& fd,
                                                  const ReplayLimits& limits,
                                                  Clock::time_point deadline) {
  Response r;
  std::vector<char> buf(16384);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      r.cut = fmt::format("response cut after {} ms", limits.max_duration.count());
      return r;
    }
    bool deadline_first = left < limits.io_timeout;
    pollfd p{fd.get(), POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min(left, limits.io_timeout).count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(platform::last_os_error());
    if (n == 0) {
      if (deadline_first) continue;  // the cut is made at the top of the loop
      // The same error a socket read time-out gives.
      return tl::unexpected(platform::os_error_text(EAGAIN));
    }
    auto got = platform::read_some(fd, buf);
    if (!got) return tl::unexpected(got.error());
    if (*got == 0) return r;
    size_t room = limits.max_response_bytes - r.bytes.size();
    r.bytes.append(buf.data(), std::min(*got, room));
    if (r.bytes.size() >= limits.max_response_bytes) {
      r.cut = fmt::format("response cut at {} bytes", limits.max_response_bytes);
      return r;
    }
  }
}

/// Whether the last transfer coding named by the Transfer-Encoding headers
/// (all of them, in order, read as one list) is "chunked", in any ASCII case.
bool ends_in_chunked(const HeaderList& headers) {
  std::string_view last;
  for (const auto& [name, value] : headers) {
    if (!platform::equals_ignore_ascii_case(name, "transfer-encoding")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view coding = rest.substr(0, comma);
      rest = comma == rest.npos ? std::string_view() : rest.substr(comma + 1);
      size_t start = coding.find_first_not_of(" \t");
      if (start == coding.npos) continue;
      last = coding.substr(start, coding.find_last_not_of(" \t") - start + 1);
    }
  }
  return platform::equals_ignore_ascii_case(last, "chunked");
}

}  // namespace

std::string quoted_header_name(std::string_view name) {
  // JSON's quoting, as the pages write it, of the name's first kShownNameChars
  // characters; a longer name is cut there and gets an ellipsis.
  constexpr size_t kShownNameChars = 60;
  size_t end = 0;
  for (size_t chars = 0; end < name.size() && chars < kShownNameChars; ++chars) {
    ++end;
    while (end < name.size() && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) ++end;
  }
  std::string shown(name.substr(0, end));
  if (end < name.size()) shown += "\u2026";
  return nlohmann::json(shown).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

tl::expected<void, std::string> check_request_parts(std::string_view method, std::string_view path,
                                                    const HeaderList& headers) {
  auto breaks = [](std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != text.npos;
  };
  if (breaks(method)) {
    return tl::unexpected<std::string>("Refused: the method contains CR, LF or NUL");
  }
  if (breaks(path)) {
    return tl::unexpected<std::string>("Refused: the path contains CR, LF or NUL");
  }
  for (const auto& [name, value] : headers) {
    if (!platform::is_http_token(name)) {
      return tl::unexpected(fmt::format(
          "Refused: the header name {} is not a valid HTTP header name", quoted_header_name(name)));
    }
    if (breaks(value)) {
      return tl::unexpected(fmt::format(
          "Refused: the value of the header {} contains CR, LF or NUL", quoted_header_name(name)));
    }
  }
  return {};
}

std::string compose_replay_request(std::string_view service, std::string_view method,
                                   std::string_view path, const HeaderList& headers,
                                   std::string_view body) {
  std::string out;
  out.append(method).append(" ").append(path).append(" HTTP/1.1\r\n");
  // One framing only: a Transfer-Encoding whose last coding is chunked
  // frames the body itself; any other leaves the length unreadable to a
  // server, so it goes and the body's length frames it.
  const bool chunked = ends_in_chunked(headers);
  bool has_host = false;
  for (const auto& [name, value] : headers) {
    std::string lower = platform::ascii_lower(name);
    if (lower == "connection" || lower == "content-length") continue;
    if (lower == "transfer-encoding" && !chunked) continue;
    if (lower == "host") has_host = true;
    out.append(name).append(": ").append(value).append("\r\n");
  }
  if (!has_host) out.append("Host: ").append(service).append(".localhost\r\n");
  if (!body.empty() && !chunked) out += fmt::format("Content-Length: {}\r\n", body.size());
  out.append("Connection: close\r\n\r\n");
  out.append(body);
  return out;
}

tl::expected<CapturedRequest, std::string> send_request(
    RouteState& routes, TrafficLog& log, std::string_view service, std::string_view method,
    std::string_view path, const HeaderList& headers, std::string_view body,
    const ReplayLimits& limits) {
  if (auto parts = check_request_parts(method, path, headers); !parts) {
    return tl::unexpected(parts.error());
  }
  auto route = lookup_host(routes, std::string(service) + ".localhost");
  if (!route) return tl::unexpected("No route registered for " + std::string(service));

  std::string request = compose_replay_request(service, method, path, headers, body);
  auto t0 = Clock::now();
  auto fd = platform::connect_tcp("127.0.0.1", route->port);
  if (!fd) fd = platform::connect_tcp("::1", route->port);
  if (!fd) return tl::unexpected(fd.error());
  platform::set_read_timeout(*fd, limits.io_timeout);
  platform::set_write_timeout(*fd, limits.io_timeout);

  if (auto w = platform::write_all(*fd, request); !w) return tl::unexpected(w.error());
  auto response = read_response(*fd, limits, t0 + limits.max_duration);
  if (!response) return tl::unexpected(response.error());

  uint16_t status = response_status(response->bytes);
  std::string kept = response->cut ? with_cut_note(std::move(response->bytes), *response->cut)
                                   : std::move(response->bytes);
  return record(log, CapturedExchange{std::string(service), std::string(method), std::string(path),
                                      status, elapsed_ms(t0), Capture(request, kNoCaptureLimit),
                                      Capture::response(kept, kNoCaptureLimit)});
}

}  // namespace proxy
