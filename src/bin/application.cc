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
#include "logging/log.h"
#include "platform/panic.h"
#include "platform/paths.h"
#include "shell/desktop_shell.h"

namespace {

using StartDesktop = void (*)(shell::DesktopOptions*, shell::DesktopStart*);

// Loads the desktop module that lies beside the program and starts the
// desktop shell. Nothing without a display (the module is not even loaded
// then) or when it cannot be loaded (a broken installation, reported on
// standard error): the application then runs without windows.
shell::DesktopStart start_desktop(std::vector<std::string> arguments,
                                  shell::DesktopTimings timings) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return {};
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  const std::string module = (exe.parent_path() / "kestrav-desktop.so").string();
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  auto start =
      handle ? reinterpret_cast<StartDesktop>(::dlsym(handle, "kestrav_start_desktop")) : nullptr;
  if (start == nullptr) {
    std::fprintf(stderr, "kestrav: cannot load the desktop shell, running without windows: %s\n",
                 ::dlerror());
    return {};
  }
  shell::DesktopOptions options;
  options.assets = {app::ui_assets()};
  if (auto dir = platform::Paths::from_environment().app_support_dir()) {
    options.web_data_dir = *dir + "/WebKit";
  }
  options.application_id = app_config::kIdentifier;
  options.arguments = std::move(arguments);
  options.timings = timings;
  shell::DesktopStart started;
  start(&options, &started);
  return started;
}

}  // namespace

namespace kestrav_bin {

int run_application(int argc, char** argv, app::RunOptions options, shell::DesktopTimings timings) {
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  try {
    app::prepare_stop_signals();
    // Whether another instance runs is settled before any start-up work: a
    // second start hands its links over and ends without touching the log,
    // the secret store or anything else of the running one.
    shell::DesktopStart desktop = start_desktop(std::move(arguments), timings);
    if (desktop.handed_over) return 0;
    if (desktop.hand_over_error) {
      // This start's own failure: reported, and nothing else is done.
      logging::set_log_file(platform::Paths::from_environment().log_file());
      logging::log(logging::LogLevel::Warn,
                   "could not hand over to the running instance: " + *desktop.hand_over_error);
      return kHandOverFailedExitCode;
    }
    return app::run(std::move(desktop.shell), std::move(options));
  } catch (const platform::Panic& p) {
    platform::report_panic(p.description());
    return 101;
  }
}

}  // namespace kestrav_bin
