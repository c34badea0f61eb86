/*
 * Sends one HTTP request per connection to the local API and turns the answer into a body, a route
 * or an error text. The route calls go through request(), which accepts only 2xx statuses and
 * itself relies on request_raw() for connecting, writing, reading and parsing. Since the end of an
 * answer is recognised by the server closing the connection, the request text and the read loop
 * depend on each other. No connection or other state is carried from one call to the next.
 */
#include "cli/api_client.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "cli/args.h"
#include "platform/net.h"
#include "platform/os_error.h"
#include "platform/text.h"

namespace cli {
namespace {

using Clock = std::chrono::steady_clock;

// Reads until the peer closes, giving up at `deadline` with ETIMEDOUT's text.
tl::expected<std::string, std::string> read_to_end(const platform::Fd& fd,
                                                   Clock::time_point deadline) {
  std::string out;
  char buf[4096];
  for (;;) {
    // Recomputed on every pass, so a server that trickles bytes cannot stretch the total time. The
    // cast drops fractions: with less than one millisecond left the count is 0 and the read ends
    // as timed out, discarding what had arrived.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return tl::unexpected(platform::os_error_text(ETIMEDOUT));
    pollfd p{fd.get(), POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(platform::last_os_error());
    if (n == 0) continue;  // the deadline check above reports it
    auto got = platform::read_some(fd, buf);
    if (!got) return tl::unexpected(got.error());
    // Zero bytes mean the peer has closed, which is the only successful way out of the loop.
    if (*got == 0) return out;
    out.append(buf, *got);
  }
}

}  // namespace

tl::expected<std::optional<ListedRoute>, std::string> find_listed_route(std::string_view body,
                                                                        std::string_view name) {
  auto fail = [](std::string_view why) {
    return tl::unexpected(fmt::format("unexpected routes answer: {}", why));
  };
  // With exceptions switched off, malformed text yields a discarded value, which the next line
  // tests.
  auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded()) return fail("not JSON");
  if (!json.is_object() || !json.contains("routes") || !json["routes"].is_array()) {
    return fail("no routes list");
  }
  for (const auto& route : json["routes"]) {
    // Entries without a usable name are passed over, so one odd entry does not hide the route
    // being looked for.
    if (!route.is_object() || !route.contains("name") || !route["name"].is_string()) continue;
    if (route["name"].get_ref<const std::string&>() != name) continue;
    const auto port = route.value("port", nlohmann::json());
    // Checked only for the matching route. A missing port, -1, 80.5, "80" and 70000 all fail here,
    // and the range check keeps the narrowing to uint16_t below exact.
    if (!port.is_number_unsigned() || port.get<uint64_t>() > 65535) return fail("bad port");
    const auto enabled = route.value("enabled", nlohmann::json(true));
    // Only an explicit false disables the route; a missing or non-boolean "enabled" counts as
    // enabled.
    return ListedRoute{port.get<uint16_t>(), !enabled.is_boolean() || enabled.get<bool>()};
  }
  return std::nullopt;
}

RawAnswer parse_answer(std::string_view answer) {
  RawAnswer raw;
  std::string_view first = answer.substr(0, answer.find('\n'));
  if (first.ends_with('\r')) first.remove_suffix(1);
  auto pieces = platform::split_unicode_whitespace(first);
  // "HTTP/1.1 204 No Content" splits into pieces whose second is "204", giving 204. If that piece
  // is missing or not a 16-bit number the status stays 0, which request() reports as "HTTP 0".
  if (pieces.size() >= 2) raw.status = parse_u16(pieces[1]).value_or(0);
  auto head_end = answer.find("\r\n\r\n");
  if (head_end != std::string_view::npos) raw.body = std::string(answer.substr(head_end + 4));
  return raw;
}

std::string build_request(const ApiEndpoint& endpoint, std::string_view method,
                          std::string_view path, const std::optional<std::string>& body) {
  std::string extra;
  // An empty body that is present still sends "content-length: 0", while no body leaves out both
  // headers. The text ends in its own line break, so the format below adds just the blank line
  // that closes the head.
  if (body) {
    extra = fmt::format("content-type: application/json\r\ncontent-length: {}\r\n", body->size());
  }
  // "connection: close" is what lets read_to_end() finish: without it the server could keep the
  // connection open until the deadline.
  return fmt::format("{} {} HTTP/1.1\r\nhost: {}:{}\r\nconnection: close\r\n{}\r\n{}", method, path,
                     endpoint.host, endpoint.port, extra, body.value_or(""));
}

tl::expected<RawAnswer, std::string> ApiClient::request_raw(
    std::string_view method, std::string_view path, const std::optional<std::string>& body) const {
  // Set before connecting, so time spent on the connection and on writing is taken from what is
  // left for reading.
  auto deadline = Clock::now() + timings_.api_io_timeout;
  auto fd = platform::connect_tcp(endpoint_.host, endpoint_.port, timings_.api_connect_timeout);
  if (!fd) return tl::unexpected(fd.error());
  platform::set_write_timeout(*fd, timings_.api_io_timeout);
  auto wrote = platform::write_all(*fd, build_request(endpoint_, method, path, body));
  if (!wrote) {
    // The send time-out surfaces as EAGAIN; report it as the time-out it is.
    if (wrote.error() == platform::os_error_text(EAGAIN)) {
      return tl::unexpected(platform::os_error_text(ETIMEDOUT));
    }
    return tl::unexpected(wrote.error());
  }
  auto answer = read_to_end(*fd, deadline);
  if (!answer) return tl::unexpected(answer.error());
  // Lossy decoding replaces invalid bytes, so any difference from the input shows that the answer
  // was not valid UTF-8.
  if (platform::decode_utf8_lossy(*answer) != *answer) {
    return tl::unexpected(std::string("stream did not contain valid UTF-8"));
  }
  return parse_answer(*answer);
}

tl::expected<std::string, std::string> ApiClient::request(
    std::string_view method, std::string_view path, const std::optional<std::string>& body) const {
  auto raw = request_raw(method, path, body);
  if (!raw) return tl::unexpected(raw.error());
  if (raw->status < 200 || raw->status > 299) {
    return tl::unexpected(fmt::format("HTTP {}", raw->status));
  }
  return std::move(raw->body);
}

tl::expected<void, std::string> ApiClient::register_route(std::string_view name,
                                                          uint16_t port) const {
  // Doubled braces are fmt's escape for single ones, and dump() adds the quotes and escapes the
  // name: web and 3000 give {"name":"web","port":3000}.
  std::string body =
      fmt::format("{{\"name\":{},\"port\":{}}}", nlohmann::json(std::string(name)).dump(), port);
  auto answer = request("POST", "/routes", body);
  if (!answer) {
    return tl::unexpected(fmt::format(
        "kestrav could not reach the menubar app at {}:{}. Start the Kestrav app first.\n{}",
        endpoint_.host, endpoint_.port, answer.error()));
  }
  return {};
}

tl::expected<void, std::string> ApiClient::unregister_route(std::string_view name) const {
  auto answer = request("DELETE", fmt::format("/routes/{}", name), std::nullopt);
  if (!answer) return tl::unexpected(answer.error());
  return {};
}

tl::expected<std::optional<ListedRoute>, std::string> ApiClient::find_route(
    std::string_view name) const {
  auto answer = request("GET", "/routes", std::nullopt);
  if (!answer) return tl::unexpected(answer.error());
  return find_listed_route(*answer, name);
}

tl::expected<void, std::string> ApiClient::set_enabled(std::string_view name, bool enabled) const {
  // fmt prints a bool as true or false, which is already valid JSON.
  auto answer = request("POST", fmt::format("/routes/{}/enabled", name),
                        fmt::format("{{\"enabled\":{}}}", enabled));
  if (!answer) return tl::unexpected(answer.error());
  return {};
}

}  // namespace cli
