// The Kestrav application: the desktop shell when a display can be opened,
// otherwise the same application without windows.
#include <cstdlib>

#include "app/assets.h"
#include "app/startup.h"
#include "app_config.h"
#include "platform/panic.h"
#include "shell/desktop_shell.h"

int main() {
  try {
    return app::run([](const app::AppContext& ctx) {
      shell::DesktopOptions options;
      options.assets = {app::ui_assets()};
      if (auto dir = ctx.paths.app_support_dir()) options.web_data_dir = *dir + "/WebKit";
      options.application_id = app_config::kIdentifier;
      return shell::open_desktop_shell(std::move(options));
    });
  } catch (const platform::Panic& p) {
    platform::report_panic(p.description());
    return 101;
  }
}
