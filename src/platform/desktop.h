// The desktop facilities the application hands work to: the default browser
// and the clipboard. The real implementation starts the freedesktop tools
// (xdg-open, wl-copy or xclip) with explicit arguments, never through a shell.
#pragma once

#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace platform {

class DesktopTools {
 public:
  virtual ~DesktopTools() = default;
  /// Starts the default browser on `url`, given as its one argument. Returns
  /// at once; the child is never waited for by the caller. Error: the start
  /// error's text.
  virtual tl::expected<void, std::string> open_url(const std::string& url) = 0;
  /// Puts `text` on the clipboard by feeding it to the clipboard tool's
  /// standard input and waiting for the tool to exit; any exit counts as
  /// success. Errors: the start, write or wait error's text.
  virtual tl::expected<void, std::string> copy_text(std::string_view text) = 0;
};

/// Where the tools are; plain names are searched in PATH.
struct DesktopToolPaths {
  std::string xdg_open = "xdg-open";
  std::string wl_copy = "wl-copy";
  std::string xclip = "xclip";
};

class RealDesktopTools : public DesktopTools {
 public:
  /// `wayland` picks wl-copy over `xclip -selection clipboard`.
  RealDesktopTools(DesktopToolPaths paths, bool wayland);
  /// The standard tools; Wayland when WAYLAND_DISPLAY is set.
  RealDesktopTools();

  tl::expected<void, std::string> open_url(const std::string& url) override;
  tl::expected<void, std::string> copy_text(std::string_view text) override;

 private:
  DesktopToolPaths paths_;
  bool wayland_;
};

}  // namespace platform
