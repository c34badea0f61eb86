/*
 * Takes an update from the feed to a restarted process and repeats the attempt on a background
 * thread. Updater::create() validates the settings and fills in defaults;
 * check_and_install_update() then runs the steps in a fixed order, and the first error ends the
 * attempt. Feed and archive both come through get(), with separate time and size limits.
 * run_update_loop() builds a new Updater for each attempt, so nothing carries over between
 * attempts but the settings, whose shared stop lets the application interrupt the work or wait for
 * it.
 */
#include "updater/updater.h"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app_config.h"
#include "logging/log.h"
#include "platform/process.h"
#include "platform/threads.h"
#include "updater/updater_installation.h"

namespace app {
namespace {

// Counted from the end of an attempt: one that takes 5 minutes puts the next start 65 minutes
// after its own.
constexpr std::chrono::hours kUpdatePeriod{1};

}  // namespace

// Fields not set here keep their defaults: `restart` stays empty until create() fills it, and
// `stop` is the caller's to add. If the executable's path cannot be found it is left empty, and
// create() looks again and reports the error.
UpdaterSettings UpdaterSettings::for_this_process() {
  UpdaterSettings settings;
  settings.feed_url = app_config::kUpdateFeedUrl;
  settings.pubkey = app_config::kUpdaterPubkey;
  settings.current_version = app_config::kVersion;
  // Taken now: after an installation the running executable's file is gone.
  settings.executable = platform::current_executable().value_or("");
  return settings;
}

// The client reads settings_, not the parameter, which has been moved from by then. This relies on
// settings_ being declared before http_ in the class.
Updater::Updater(UpdaterSettings settings, MinisignKey key)
    : settings_(std::move(settings)),
      key_(key),
      http_(std::make_shared<platform::CurlHttpClient>(
          platform::CurlHttpClientOptions{settings_.ca_file})) {}

tl::expected<Updater, std::string> Updater::create(UpdaterSettings settings) {
  if (!is_https_url(settings.feed_url)) {
    return tl::unexpected("update feed is not https: " + settings.feed_url);
  }
  auto key = MinisignKey::from_base64_file(settings.pubkey);
  if (!key) return tl::unexpected(key.error());
  if (settings.executable.empty()) {
    auto exe = platform::current_executable();
    if (!exe) return tl::unexpected("cannot find the running executable: " + exe.error());
    settings.executable = *exe;
  }
  // The list holds just the path, so this process's own arguments are not passed on. After this,
  // restart() can call the function without testing it.
  if (!settings.restart) {
    settings.restart = [](const std::string& exe) { return platform::replace_process({exe}); };
  }
  return Updater(std::move(settings), *key);
}

tl::expected<std::string, std::string> Updater::get(const std::string& url, const char* what,
                                                    std::chrono::milliseconds timeout,
                                                    size_t max_bytes) {
  platform::HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.timeout = timeout;
  // create() checks only the feed's address; the archive's address comes out of the feed, so the
  // rule is set on each request.
  request.https_only = true;
  // By default 1 << 20 is 1,048,576 bytes for the feed, and 256 << 20 is 268,435,456 for the
  // archive.
  request.max_body_bytes = max_bytes;
  request.max_redirects = settings_.max_redirects;
  auto response = http_->send(request);
  if (!response) return tl::unexpected(response.error());
  // Only 200 counts: even another success status, such as 204 or 206, is an error, so a partial or
  // absent body is not taken for the file.
  if (response->status != 200) {
    return tl::unexpected(fmt::format("{} answered HTTP {}", what, response->status));
  }
  // A member of `response` is not moved implicitly on return; the explicit move avoids copying a
  // whole archive.
  return std::move(response->body);
}

tl::expected<std::optional<FeedEntry>, std::string> Updater::check() {
  auto text =
      get(settings_.feed_url, "update feed", settings_.feed_timeout, settings_.max_feed_bytes);
  if (!text) return tl::unexpected(text.error());
  auto feed = parse_feed(*text, settings_.platform);
  if (!feed) return tl::unexpected(feed.error());
  auto current = SemVer::parse(settings_.current_version);
  if (!current) return tl::unexpected(current.error());
  // Running 1.4.0, a feed at 1.4.0 or 1.3.9 ends here without an update, while 1.4.1 goes on.
  // Because this comes before the entry is looked at, a feed lacking this platform is an error
  // only when its version is newer.
  if (feed->version.compare(*current) <= 0) return std::nullopt;
  if (!feed->entry) {
    return tl::unexpected(fmt::format("update feed has no release for {}", settings_.platform));
  }
  return feed->entry;
}

// The bytes are returned unchecked and held in memory; they must pass verify() before install()
// gets them.
tl::expected<std::string, std::string> Updater::download(const FeedEntry& release) {
  return get(release.url, "update download", settings_.download_timeout,
             settings_.max_archive_bytes);
}

// The signature comes from the feed entry and the key from the settings, so a feed cannot bring a
// key of its own.
tl::expected<void, std::string> Updater::verify(std::string_view archive,
                                                const FeedEntry& release) const {
  auto signature = MinisignSignature::parse(release.signature);
  if (!signature) return tl::unexpected(signature.error());
  return verify_minisign(archive, *signature, key_);
}

tl::expected<void, std::string> Updater::check_installation() const {
  // For the executable "/opt/kestrav/kestrav" this checks "/opt/kestrav". The `app::` is needed
  // because the member of the same name hides the free function.
  return app::check_installation(
      std::filesystem::path(settings_.executable).parent_path().string());
}

// Splits the executable's path into the directory to replace and the file name the archive must
// contain. install_archive() repeats the installation check under its lock, as the directory may
// have changed during the download. Without a stop it gets a null pointer, which it accepts.
tl::expected<void, std::string> Updater::install(std::string_view archive,
                                                 const FeedEntry& release) {
  std::filesystem::path exe(settings_.executable);
  return install_archive(archive, exe.parent_path().string(), exe.filename().string(),
                         release.version, settings_.unpack_limits, settings_.program_trial,
                         settings_.stop.get());
}

std::string Updater::restart() {
  // settings_.restart returns only on failure, so the text is put together only then.
  return "cannot restart: " + settings_.restart(settings_.executable);
}

tl::expected<void, std::string> check_and_install_update(const UpdaterSettings& settings) {
  auto updater = Updater::create(settings);
  if (!updater) return tl::unexpected(updater.error());
  auto release = updater->check();
  if (!release) return tl::unexpected(release.error());
  // An empty optional means there is nothing newer, the one case in which the attempt returns
  // success.
  if (!*release) return {};
  // Nothing is downloaded for a directory the updater may not replace.
  if (auto ours = updater->check_installation(); !ours) return ours;
  auto archive = updater->download(**release);
  if (!archive) return tl::unexpected(archive.error());
  logging::log(logging::LogLevel::Info, "kestrav updater: download finished");
  // Nothing is unpacked before the signature holds.
  if (auto verified = updater->verify(*archive, **release); !verified) return verified;
  // Once the stop is asked for, nothing begins here, and the application
  // waits until what did has ended.
  UpdateStop::Stretch stretch(settings.stop.get());
  // `stretch` lives until the function returns, so it covers the restart as well as the
  // installation.
  if (!stretch.begun()) return tl::unexpected(std::string(kUpdateStopped));
  if (auto installed = updater->install(*archive, **release); !installed) return installed;
  // Installed: the application quits rather than restart.
  if (settings.stop && settings.stop->stopped()) return tl::unexpected(std::string(kUpdateStopped));
  // Reaching the return means the process was not replaced, so the text is passed on as an error.
  return tl::unexpected(updater->restart());
}

void run_update_loop(const UpdaterSettings& settings, std::chrono::milliseconds period,
                     const UpdateSleep& sleep) {
  // Without a stop in the settings this is false each time, and only `sleep` can end the loop.
  auto stopped = [&] { return settings.stop && settings.stop->stopped(); };
  do {
    auto done = check_and_install_update(settings);
    // An attempt that the application's quitting ended did not fail.
    if (stopped()) return;
    if (!done) {
      // The error may quote the feed, an archive's names or a server's
      // text: it is logged in the printable form, one line.
      logging::log(logging::LogLevel::Warn, "updater failed: " + logging::printable(done.error()));
    }
  } while (sleep(period));
}

bool updater_disabled(const char* value) {
  // Null is tested first because a string_view cannot be made from it. Values such as "0", "true"
  // or "1 " leave the updater on.
  return value != nullptr && std::string_view(value) == "1";
}

void start_update_loop(UpdaterSettings settings) {
  if (updater_disabled(std::getenv("KESTRAV_DISABLE_UPDATER"))) {
    logging::log(logging::LogLevel::Info, "kestrav updater: disabled by KESTRAV_DISABLE_UPDATER=1");
    return;
  }
  // The thread's function owns the settings, so the caller's copy may go once this returns. The
  // pause function refers to that owned copy, which outlasts the loop it is used in.
  bool started = platform::spawn_detached([settings = std::move(settings)] {
    run_update_loop(settings, kUpdatePeriod, [&settings](std::chrono::milliseconds pause) {
      // wait_for() tells whether the stop came, hence the negation: a stop cuts the pause short
      // and gives false, which ends the loop.
      if (settings.stop) return !settings.stop->wait_for(pause);
      std::this_thread::sleep_for(pause);
      return true;
    });
  });
  // Not fatal: the application runs on without update attempts.
  if (!started) {
    logging::log(logging::LogLevel::Warn, "updater failed: no thread for the update loop");
  }
}

}  // namespace app
