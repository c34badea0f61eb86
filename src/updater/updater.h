// The application keeps itself current: once an hour, starting at launch, it
// asks the update feed (see updater_feed.h) whether a newer release exists;
// when one does, and the running executable lies in a Kestrav installation
// (updater_installation.h), it downloads the archive, checks its minisign
// signature against the compiled-in key before anything is unpacked,
// installs it in place of the installation (updater_archive.h) once its
// programs have started here (updater_trial.h), and restarts into it.
// Failures are logged as "updater failed: <error>" and tried again an hour
// later. KESTRAV_DISABLE_UPDATER=1 turns all of it off.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tl/expected.hpp>

#include "platform/http_client.h"
#include "updater/updater_archive.h"
#include "updater/updater_feed.h"
#include "updater/updater_signature.h"
#include "updater/updater_stop.h"

namespace app {

struct UpdaterSettings {
  /// The feed's address; only https is accepted.
  std::string feed_url;
  /// The Base64 of the minisign public-key file releases must verify against.
  std::string pubkey;
  /// The running version.
  std::string current_version;
  /// The entry of the feed to take.
  std::string platform{feed_platform()};
  /// The running executable's full path; its directory is the installation
  /// that an update replaces, which must be a Kestrav installation. Empty:
  /// the process's own executable.
  std::string executable;
  /// Certificates trusted for the feed and the downloads instead of the
  /// system's store.
  std::optional<std::string> ca_file;
  std::chrono::milliseconds feed_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds download_timeout{std::chrono::minutes(10)};
  size_t max_feed_bytes = 1 << 20;
  size_t max_archive_bytes = size_t{256} << 20;
  /// Redirects followed for the feed and for the archive (https only).
  int max_redirects = 5;
  UnpackLimits unpack_limits;
  /// How the release's programs are tried before it is swapped in.
  TrialSettings program_trial;
  /// Replaces the process with the program at the path; returns only on
  /// failure, with the error's text. Empty: `platform::replace_process`.
  std::function<std::string(const std::string& executable)> restart;
  /// Ends the attempt early, and the loop, when the application quits
  /// (updater_stop.h); none: nothing does.
  std::shared_ptr<UpdateStop> stop;

  /// The compiled-in feed, key and version, for this process.
  static UpdaterSettings for_this_process();
};

/// One attempt's steps, obtained afresh for each attempt.
class Updater {
 public:
  /// Errors: "update feed is not https: <url>", the public key's error, or
  /// the text of a missing executable path.
  static tl::expected<Updater, std::string> create(UpdaterSettings settings);

  /// The feed's release when it is newer than the running version; none
  /// otherwise. Errors: the transport's, "update feed answered HTTP <status>",
  /// the feed's own (updater_feed.h), or "update feed has no release for
  /// <platform>".
  tl::expected<std::optional<FeedEntry>, std::string> check();
  /// Whether the running executable's directory may be replaced: the
  /// installation check's error (updater_installation.h) otherwise.
  tl::expected<void, std::string> check_installation() const;
  /// The archive's bytes. Errors: the transport's, "update download answered
  /// HTTP <status>".
  tl::expected<std::string, std::string> download(const FeedEntry& release);
  /// Error: the signature's (updater_signature.h).
  tl::expected<void, std::string> verify(std::string_view archive, const FeedEntry& release) const;
  /// Replaces the installation directory by the archive's contents, which
  /// must be `release`'s version. Errors: install_archive's.
  tl::expected<void, std::string> install(std::string_view archive, const FeedEntry& release);
  /// Starts the installed executable in place of this process; returns only
  /// when that fails, with "cannot restart: <error>".
  std::string restart();

 private:
  Updater(UpdaterSettings settings, MinisignKey key);
  tl::expected<std::string, std::string> get(const std::string& url, const char* what,
                                             std::chrono::milliseconds timeout, size_t max_bytes);

  UpdaterSettings settings_;
  MinisignKey key_;
  std::shared_ptr<platform::HttpClient> http_;
};

/// One attempt: check, the installation check, download (then INFO "kestrav
/// updater: download finished"), verify, install, restart. Success means
/// there was nothing newer; a successful installation does not return.
/// The installation and the restart are a stretch that the settings' stop
/// waits out and that does not begin once it is asked for: the attempt then
/// ends with kUpdateStopped, and an installation done meanwhile is not
/// restarted into.
tl::expected<void, std::string> check_and_install_update(const UpdaterSettings& settings);

/// Waits out the pause between two attempts; false ends the loop (tests).
using UpdateSleep = std::function<bool(std::chrono::milliseconds)>;

/// Attempts until `sleep` says to end or the settings' stop is asked for:
/// each failure is logged at WARN "updater failed: <e>" (<e> in the log's
/// printable form), one ended by the stop is not, and `period` passes
/// between the end of one attempt and the next.
void run_update_loop(const UpdaterSettings& settings, std::chrono::milliseconds period,
                     const UpdateSleep& sleep);

/// Whether the value of KESTRAV_DISABLE_UPDATER (none: unset) turns the
/// updater off: only exactly "1" does.
bool updater_disabled(const char* value);

/// Reads KESTRAV_DISABLE_UPDATER; when it disables the updater, logs INFO
/// "kestrav updater: disabled by KESTRAV_DISABLE_UPDATER=1" and returns.
/// Otherwise runs the hourly loop on a thread of its own and returns at once;
/// the settings' stop ends the loop, its pause included.
void start_update_loop(UpdaterSettings settings);

}  // namespace app
