/*
 * Turns the text of an update manifest into a Feed and puts release versions in order. parse_feed
 * reads the JSON, passes its version through SemVer::parse and then looks up one platform's entry;
 * the first problem ends it with an error. Version text is cut up by split, judged by the small
 * character tests and ranked by SemVer::compare. The functions share no state.
 */
#include "updater/updater_feed.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "platform/text.h"

namespace app {
namespace {

bool is_digits(std::string_view s) {
  // The search alone would accept an empty string, so emptiness is ruled out first; is_number
  // relies on that when it reads s[0].
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

bool is_identifier(std::string_view s) {
  constexpr std::string_view kAllowed =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-";
  return !s.empty() && s.find_first_not_of(kAllowed) == std::string_view::npos;
}

// A numeric identifier: digits without a leading zero (but "0" itself).
bool is_number(std::string_view s) {
  return is_digits(s) && (s.size() == 1 || s[0] != '0');
}

// Keeps empty parts: "a..b" gives "a", "" and "b", and an empty string gives one empty part, so
// the callers' checks reject stray dots. The parts are views into the text behind `s`.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// Numeric identifiers have no leading zeros: the longer one is larger.
int compare_numbers(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  // At equal length, text order is numeric order, so no conversion is needed and numbers of any
  // length compare without overflow.
  return a.compare(b);
}

int sign(int v) {
  return (v > 0) - (v < 0);
}

std::string feed_error(std::string_view what) {
  return fmt::format("invalid update feed: {}", what);
}

}  // namespace

tl::expected<SemVer, std::string> SemVer::parse(std::string_view text) {
  auto invalid = [&] { return tl::unexpected(fmt::format("invalid version `{}`", text)); };
  std::string_view rest = text;
  // Build metadata goes first because it may itself hold a '-': in "1.0.0+a-b" that dash starts no
  // pre-release. It is checked, then dropped.
  if (size_t plus = rest.find('+'); plus != std::string_view::npos) {
    for (std::string_view id : split(rest.substr(plus + 1), '.')) {
      if (!is_identifier(id)) return invalid();
    }
    rest = rest.substr(0, plus);
  }
  SemVer v;
  // Only the first dash separates; later ones belong to the identifiers, so "1.0.0-a-b" has the
  // single identifier "a-b".
  if (size_t dash = rest.find('-'); dash != std::string_view::npos) {
    for (std::string_view id : split(rest.substr(dash + 1), '.')) {
      // "01" is refused for its leading zero, while "0a" passes because it is not all digits.
      if (!is_identifier(id) || (is_digits(id) && !is_number(id))) return invalid();
      v.pre_release.emplace_back(id);
    }
    rest = rest.substr(0, dash);
  }
  std::vector<std::string_view> core = split(rest, '.');
  if (core.size() != 3) return invalid();
  uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (size_t i = 0; i < 3; ++i) {
    unsigned long long n = 0;
    if (!is_number(core[i]) || !platform::parse_decimal_u64(core[i], n)) return invalid();
    *fields[i] = n;
  }
  return v;
}

int SemVer::compare(const SemVer& other) const {
  if (major != other.major) return major < other.major ? -1 : 1;
  if (minor != other.minor) return minor < other.minor ? -1 : 1;
  if (patch != other.patch) return patch < other.patch ? -1 : 1;
  // A pre-release ranks below its release.
  if (pre_release.empty() || other.pre_release.empty()) {
    // 1.0.0 against 1.0.0-rc gives 1 - 0 = 1; two plain releases give 0.
    return static_cast<int>(pre_release.empty()) - static_cast<int>(other.pre_release.empty());
  }
  for (size_t i = 0; i < pre_release.size() && i < other.pre_release.size(); ++i) {
    const std::string& a = pre_release[i];
    const std::string& b = other.pre_release[i];
    bool a_num = is_digits(a), b_num = is_digits(b);
    // Two numbers compare by value, a number ranks below a text, and two texts compare by
    // character: "rc.2" is below "rc.10", but "rc2" is above "rc10".
    int c = a_num && b_num ? compare_numbers(a, b) : a_num != b_num ? (a_num ? -1 : 1) : a.compare(b);
    if (c != 0) return sign(c);
  }
  if (pre_release.size() == other.pre_release.size()) return 0;
  // All shared identifiers are equal here, so the shorter list is lower: "alpha" comes before
  // "alpha.1".
  return pre_release.size() < other.pre_release.size() ? -1 : 1;
}

std::string_view feed_platform() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-unknown";
#endif
}

bool is_https_url(std::string_view url) {
  return url.size() > 8 && platform::equals_ignore_ascii_case(url.substr(0, 8), "https://");
}

tl::expected<Feed, std::string> parse_feed(std::string_view text, std::string_view platform) {
  using nlohmann::json;
  // With exceptions off, a syntax error yields a discarded value, tested next.
  json doc = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return tl::unexpected(feed_error("not JSON"));
  if (!doc.is_object()) return tl::unexpected(feed_error("not a JSON object"));

  auto version = doc.find("version");
  if (version == doc.end() || !version->is_string()) {
    return tl::unexpected(feed_error("`version` must be a string"));
  }
  Feed feed;
  feed.version_text = version->get<std::string>();
  auto parsed = SemVer::parse(feed.version_text);
  if (!parsed) return tl::unexpected(feed_error(parsed.error()));
  feed.version = std::move(*parsed);

  auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object()) {
    return tl::unexpected(feed_error("`platforms` must be an object"));
  }
  auto entry = platforms->find(std::string(platform));
  // A platform without an entry is no error: the version is returned and `entry` stays empty.
  if (entry == platforms->end()) return feed;
  if (!entry->is_object()) {
    return tl::unexpected(feed_error(fmt::format("`{}` must be an object", platform)));
  }
  FeedEntry out;
  for (auto [key, slot] : {std::pair{"url", &out.url}, std::pair{"signature", &out.signature}}) {
    auto member = entry->find(key);
    if (member == entry->end() || !member->is_string()) {
      return tl::unexpected(feed_error(fmt::format("`{}` of {} must be a string", key, platform)));
    }
    *slot = member->get<std::string>();
  }
  if (!is_https_url(out.url)) {
    return tl::unexpected(feed_error(fmt::format("release url is not https: {}", out.url)));
  }
  out.version = feed.version_text;
  feed.entry = std::move(out);
  return feed;
}

}  // namespace app
