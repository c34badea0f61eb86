// Feeds arbitrary bytes to both ends of a kestrav:// link's way: as a start's
// command-line arguments (split at NUL bytes) that are handed to the running
// instance, and as an event payload that the listener reads. Beyond not
// crashing: GLib is never asked for what it refuses (its criticals and
// warnings abort), a payload is made exactly when every link is text, it
// reads back as a JSON array of as many strings, and what the listener
// accepts are strings that make a payload again.
#include <glib.h>

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "app/deep_link.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool is_text(const std::string& s) {
  return g_utf8_validate_len(s.data(), s.size(), nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // An abort, unlike GLib's own fatal trap, keeps the input that caused it.
  g_log_set_default_handler(
      [](const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
        g_log_default_handler(domain, level, message, nullptr);
        check((level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) == 0);
      },
      nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  std::vector<std::string> args;
  for (size_t start = 0;;) {
    size_t end = in.find('\0', start);
    args.emplace_back(in.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::vector<std::string> links = app::deep_link_arguments(args);
  check(links.size() <= args.size());
  auto payload = app::deep_link_payload(links);
  if (payload) {
    auto doc = nlohmann::json::parse(*payload, nullptr, false);
    check(doc.is_array() && doc.size() == links.size());
    for (size_t i = 0; i < links.size(); ++i) check(doc[i] == links[i]);
    (void)app::parse_deep_link_payload(*payload);
  } else {
    bool all_text = true;
    for (const std::string& link : links) all_text = all_text && is_text(link);
    check(!all_text);
  }

  if (auto urls = app::parse_deep_link_payload(in)) {
    for (const std::string& url : *urls) check(is_text(url) && !url.empty());
    check(app::deep_link_payload(*urls).has_value());
  }
  return 0;
}
