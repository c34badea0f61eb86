#include "bin/application.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "app/assets.h"
#include "app/startup.h"
#include "app_config.h"
#include "logging/log.h"
#include "platform/panic.h"
#include "platform/paths.h"
#include "shell/desktop_shell.h"
#include "updater/updater_check_mode.h"

namespace {

using StartDesktop = void (*)(shell::DesktopOptions*, shell::DesktopStart*);

// The desktop module that lies beside the program.
std::string desktop_module_path() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : (exe.parent_path() / "kestrav-desktop.so").string();
}

// Loads the desktop module at `path` and finds its entry; the loader's
// message when either fails.
tl::expected<StartDesktop, std::string> load_desktop_module(const std::string& path) {
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  auto start =
      handle ? reinterpret_cast<StartDesktop>(::dlsym(handle, "kestrav_start_desktop")) : nullptr;
  if (start == nullptr) {
    const char* error = ::dlerror();
    return tl::unexpected(std::string(error ? error : "kestrav_start_desktop is null"));
  }
  return start;
}

// Loads the desktop module that lies beside the program and starts the
// desktop shell. Nothing without a display (the module is not even loaded
// then) or when it cannot be loaded (a broken installation, reported on
// standard error): the application then runs without windows.
shell::DesktopStart start_desktop(std::vector<std::string> arguments,
                                  shell::DesktopTimings timings) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return {};
  const std::string module = desktop_module_path();
  if (module.empty()) return {};
  auto start = load_desktop_module(module);
  if (!start) {
    std::fprintf(stderr, "kestrav: cannot load the desktop shell, running without windows: %s\n",
                 start.error().c_str());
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
  (*start)(&options, &started);
  return started;
}

}  // namespace

namespace kestrav_bin {

std::optional<int> run_update_check() {
  const char* check = std::getenv(app::kUpdateCheckVariable);
  if (check == nullptr || std::string_view(check) != "1") return std::nullopt;
  const std::string module = desktop_module_path();
  struct stat st {};
  const bool has_module = !module.empty() && ::lstat(module.c_str(), &st) == 0;
  if (has_module) {
    if (auto start = load_desktop_module(module); !start) {
      std::fprintf(stderr, "%s\n", start.error().c_str());
      return app::kUpdateCheckModuleFailed;
    }
  }
  std::printf("%s\n", app::update_check_line(app_config::kVersion, has_module).c_str());
  return std::fflush(stdout) == 0 ? 0 : 1;
}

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
