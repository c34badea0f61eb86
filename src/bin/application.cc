#include "bin/application.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/assets.h"
#include "app/startup.h"
#include "app_config.h"
#include "platform/panic.h"
#include "shell/desktop_shell.h"

namespace {

using OpenDesktopShell = void (*)(shell::DesktopOptions*, std::shared_ptr<app::Shell>*);

// Loads the desktop module that lies beside the program; none without a
// display (it is not even loaded then) or when it cannot be loaded (a broken
// installation, reported on standard error): the application then runs
// without windows.
std::shared_ptr<app::Shell> open_desktop_shell(const app::AppContext& ctx,
                                               std::vector<std::string> arguments) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return nullptr;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return nullptr;
  const std::string module = (exe.parent_path() / "kestrav-desktop.so").string();
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  auto open =
      handle ? reinterpret_cast<OpenDesktopShell>(::dlsym(handle, "kestrav_open_desktop_shell"))
             : nullptr;
  if (open == nullptr) {
    std::fprintf(stderr, "kestrav: cannot load the desktop shell, running without windows: %s\n",
                 ::dlerror());
    return nullptr;
  }
  shell::DesktopOptions options;
  options.assets = {app::ui_assets()};
  if (auto dir = ctx.paths.app_support_dir()) options.web_data_dir = *dir + "/WebKit";
  options.application_id = app_config::kIdentifier;
  options.arguments = std::move(arguments);
  std::shared_ptr<app::Shell> shell;
  open(&options, &shell);
  return shell;
}

}  // namespace

namespace kestrav_bin {

int run_application(int argc, char** argv, app::RunOptions options) {
  std::vector<std::string> arguments(argv, argv + argc);
  try {
    return app::run(
        [&arguments](const app::AppContext& ctx) { return open_desktop_shell(ctx, arguments); },
        std::move(options));
  } catch (const platform::Panic& p) {
    platform::report_panic(p.description());
    return 101;
  }
}

}  // namespace kestrav_bin
