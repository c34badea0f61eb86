// The update feed's manifest and release versions.
//
// The feed is one JSON object:
//
//   {"version": "1.1.0",
//    "platforms": {"linux-x86_64": {"url": "https://.../kestrav-1.1.0.tar.gz",
//                                    "signature": "untrusted comment: ...\n..."}}}
//
// `version` is a semantic version; `platforms` maps a platform name
// ("<os>-<arch>") to the release archive's https address and the text of its
// minisign signature file. Other members are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

namespace app {

/// A semantic version (MAJOR.MINOR.PATCH, an optional pre-release after '-'
/// and build metadata after '+', which does not count in comparisons).
struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre_release;

  /// Error: "invalid version `<text>`".
  static tl::expected<SemVer, std::string> parse(std::string_view text);
  /// Precedence: negative, zero or positive as `*this` is lower than, equal
  /// to or higher than `other`.
  int compare(const SemVer& other) const;
};

/// A platform's release archive: its https address, the text of its
/// minisign signature file and the version the feed offers it as.
struct FeedEntry {
  std::string url;
  std::string signature;
  std::string version;
};

/// What the feed offers: the latest version and, when it has one, the entry
/// for the platform that was asked for.
struct Feed {
  std::string version_text;
  SemVer version;
  std::optional<FeedEntry> entry;
};

/// This build's platform name in the feed, e.g. "linux-x86_64".
std::string_view feed_platform();

/// Reads the manifest and takes the entry for `platform`, if any. Errors,
/// each starting "invalid update feed: ": not JSON, not an object, a missing
/// or mistyped member, an invalid version, or an entry whose url is not
/// https.
tl::expected<Feed, std::string> parse_feed(std::string_view json, std::string_view platform);

/// Whether `url` names the https scheme (letter case aside).
bool is_https_url(std::string_view url);

}  // namespace app
