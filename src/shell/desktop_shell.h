// The desktop shell: GTK 3 on X11 with WebKit2GTK pages, a status item and
// one running instance per session.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/assets.h"
#include "app/shell.h"

namespace shell {

/// How long a start waits on the session bus.
struct DesktopTimings {
  /// For the running instance to answer this start's hand-over: the bus's
  /// own default for a call.
  std::chrono::milliseconds hand_over{25'000};
};

struct DesktopOptions {
  /// Where pages come from, searched in order.
  std::vector<app::AssetTable> assets;
  /// Where the pages' own data (local storage) is kept; none: in memory.
  std::optional<std::string> web_data_dir;
  /// The single-instance name on the session bus.
  std::string application_id;
  /// The program's command-line arguments after its name. They are no
  /// options for anyone: only the kestrav:// links among them count, and
  /// they reach the running instance's "deep-link://new-url" listeners,
  /// whether that is this start or an earlier one.
  std::vector<std::string> arguments;
  DesktopTimings timings;
};

struct DesktopStart {
  /// The shell to run; none when no display could be opened or when the
  /// start was handed over.
  std::shared_ptr<app::Shell> shell;
  /// Another instance runs in this session: it has this start's links, and
  /// this process has nothing more to do.
  bool handed_over = false;
  /// Another instance holds the name but did not take this start's links
  /// (it did not answer in time, or refused): why, as the bus told it. This
  /// process has nothing more to do either.
  std::optional<std::string> hand_over_error;
};

/// Opens the display (X11 only, so windows can be placed), creates the shell
/// on the calling thread, which becomes the main thread, and claims the
/// single-instance name before anything else starts. When another instance
/// holds the name, the start is handed over to it, or the hand-over's
/// failure is returned. When the name cannot be claimed at all, the shell is
/// returned and its `run` reports the failure.
DesktopStart start_desktop(DesktopOptions options);

/// `start_desktop`'s shell, for callers that know no other instance runs.
std::shared_ptr<app::Shell> open_desktop_shell(DesktopOptions options);

}  // namespace shell
