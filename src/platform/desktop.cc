/*
 * Runs outside programs through `spawn`. Opening a URL leaves the child to a background reaper,
 * while copying feeds the child's input pipe and waits for it before returning.
 */
#include "platform/desktop.h"

#include <cstdlib>
#include <vector>

#include "platform/process.h"

namespace platform {

RealDesktopTools::RealDesktopTools(DesktopToolPaths paths, bool wayland)
    : paths_(std::move(paths)), wayland_(wayland) {}

RealDesktopTools::RealDesktopTools() : RealDesktopTools(DesktopToolPaths{}, false) {
  // An empty WAYLAND_DISPLAY counts as unset, so xclip is chosen.
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  wayland_ = wayland != nullptr && *wayland != '\0';
}

tl::expected<void, std::string> RealDesktopTools::open_url(const std::string& url) {
  auto child = spawn({paths_.xdg_open, url});
  if (!child) return tl::unexpected(child.error());
  reap_in_background(child->pid);
  return {};
}

tl::expected<void, std::string> RealDesktopTools::copy_text(std::string_view text) {
  std::vector<std::string> argv =
      wayland_ ? std::vector<std::string>{paths_.wl_copy}
               : std::vector<std::string>{paths_.xclip, "-selection", "clipboard"};
  auto child = spawn(argv, SpawnOptions{.pipe_input = true});
  if (!child) return tl::unexpected(child.error());
  if (!child->input) {
    (void)wait_child(child->pid);
    return tl::unexpected("Could not open " + argv[0] + " stdin");
  }
  auto written = write_pipe(child->input, text);
  // Closing the pipe marks the end of input; a tool still reading would otherwise keep
  // `wait_child` blocked. The wait precedes both error checks, so a failed write still reaps the
  // child.
  child->input.reset();
  auto status = wait_child(child->pid);
  if (!written) return tl::unexpected(written.error());
  if (!status) return tl::unexpected(status.error());
  return {};
}

}  // namespace platform
