// Feeds arbitrary bytes to the update feed's reader, as the feed's host (or
// anyone between) could send them. Beyond not crashing: every error says it
// is the feed's, a feed that reads offers only https archives, and its
// version reads again from its own text and equals itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "updater/updater_feed.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (std::string_view platform : {app::feed_platform(), std::string_view("linux-aarch64")}) {
    auto feed = app::parse_feed(in, platform);
    if (!feed) {
      check(feed.error().starts_with("invalid update feed: "));
      continue;
    }
    if (feed->entry) check(app::is_https_url(feed->entry->url));
    check(feed->version.compare(feed->version) == 0);
    auto again = app::SemVer::parse(feed->version_text);
    check(again && again->compare(feed->version) == 0 && feed->version.compare(*again) == 0);
  }
  // Versions alone: the order is antisymmetric between two halves.
  auto half = in.size() / 2;
  auto a = app::SemVer::parse(in.substr(0, half));
  auto b = app::SemVer::parse(in.substr(half));
  if (a && b) check((a->compare(*b) > 0) == (b->compare(*a) < 0));
  return 0;
}
