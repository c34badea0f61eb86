/*
 * Answers HTTP requests on loopback from a function, so launcher code can run without the
 * application. For each connection the server callback reads one request, stores it and writes
 * back what the responder returns. A responder may be a fixed reply or a small route table that
 * changes with the requests. Tests reach that table from their own thread while the server
 * answers, so a mutex guards it.
 */
#include "fake_api.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace cli_test {
namespace {

// Reads a head and as many body bytes as Content-Length announces.
std::string read_request(const platform::Fd& fd) {
  std::string in;
  char buf[1024];
  // npos means that the head is not complete yet; afterwards this holds the full request length,
  // head, blank line and body together.
  size_t want = std::string::npos;
  for (;;) {
    auto end = in.find("\r\n\r\n");
    if (end != std::string::npos && want == std::string::npos) {
      size_t length = 0;
      auto at = in.find("content-length: ");
      // "content-length: " is 16 characters long. A head without it counts as having no body, so
      // the request ends at the blank line.
      if (at != std::string::npos && at < end) length = std::stoul(in.substr(at + 16));
      want = end + 4 + length;
    }
    if (want != std::string::npos && in.size() >= want) return in;
    auto n = platform::read_some(fd, buf);
    // On a read error or an early close, whatever has arrived is handed on as the request.
    if (!n || *n == 0) return in;
    in.append(buf, *n);
  }
}

}  // namespace

FakeApi::FakeApi(Responder responder, uint16_t port)
    : server_(
          "127.0.0.1",
          [responder = std::move(responder)](platform::Fd& fd, kestrav_test::TestServer& self) {
            std::string request = read_request(fd);
            // Stored before the answer is sent, so a client that has its answer can rely on the
            // request being on record.
            self.store(request);
            (void)platform::write_all(fd, responder(request));
          },
          port) {}

FakeApi::Responder FakeApi::ok_json(std::string body) {
  return [body](const std::string&) {
    return fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
        "Connection: close\r\n\r\n{}",
        body.size(), body);
  };
}

FakeApi::Responder FakeApi::raw(std::string bytes) {
  return [bytes](const std::string&) { return bytes; };
}

FakeApi::Responder FakeRouteTable::responder() {
  return [this](const std::string& request) { return answer(request); };
}

void FakeRouteTable::set(const std::string& name, Entry entry) {
  std::lock_guard lock(mutex_);
  routes_[name] = entry;
}

std::optional<FakeRouteTable::Entry> FakeRouteTable::get(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto it = routes_.find(name);
  if (it == routes_.end()) return std::nullopt;
  return it->second;
}

std::string FakeRouteTable::answer(const std::string& request) {
  std::string line = request.substr(0, request.find("\r\n"));
  std::string method = line.substr(0, line.find(' '));
  std::string path = line.substr(method.size() + 1);
  path = path.substr(0, path.find(' '));
  // Parsed without exceptions: a GET or DELETE has no body, and the discarded value that results
  // is not used in those branches.
  auto head_end = request.find("\r\n\r\n");
  auto body = nlohmann::json::parse(
      head_end == std::string::npos ? "" : request.substr(head_end + 4), nullptr, false);
  const std::string prefix = "/routes/", suffix = "/enabled";

  nlohmann::json out;
  if (method == "GET" && path == "/routes") {
    std::lock_guard lock(mutex_);
    out["routes"] = nlohmann::json::array();
    for (const auto& [name, e] : routes_) {
      out["routes"].push_back({{"enabled", e.enabled},
                               {"hosts", nlohmann::json::array({name + ".localhost"})},
                               {"name", name},
                               {"port", e.port},
                               {"status", "running"}});
    }
  } else if (method == "POST" && path == "/routes") {
    // No lock is taken in this branch. set() locks the mutex itself, and so may the hook when it
    // calls set(); std::mutex must not be locked twice by one thread.
    std::string name = body.at("name");
    set(name, Entry{body.at("port").get<uint16_t>(), true});
    if (after_register) after_register(name);
    out = {{"name", name}, {"port", body.at("port")}};
  } else if (method == "POST" && path.starts_with(prefix) && path.ends_with(suffix)) {
    std::string name = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
    std::lock_guard lock(mutex_);
    auto it = routes_.find(name);
    if (it == routes_.end()) return "HTTP/1.1 404 Not Found\r\n\r\n{\"error\":\"unknown route\"}";
    it->second.enabled = body.at("enabled").get<bool>();
    out = {{"name", name}, {"enabled", it->second.enabled}};
  } else if (method == "DELETE" && path.starts_with(prefix)) {
    std::lock_guard lock(mutex_);
    // erase returns the number of entries removed, so an unknown name is answered with false and
    // not with a 404.
    out = {{"removed", routes_.erase(path.substr(prefix.size())) > 0}};
  } else {
    return "HTTP/1.1 404 Not Found\r\n\r\n{\"error\":\"not found\"}";
  }
  return FakeApi::ok_json(out.dump())(request);
}

}  // namespace cli_test
