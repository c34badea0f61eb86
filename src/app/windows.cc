/*
 * Fills in the descriptions of the application's windows, and encodes the inspector's route so
 * that reserved characters in it, such as & or #, stay part of the query value.
 */
#include "app/windows.h"

#include <fmt/format.h>

#include "app_config.h"

namespace app {

WindowDesc main_window() {
  WindowDesc w;
  w.label = app_config::kMainLabel;
  w.page = app_config::kMainPage;
  w.title = app_config::kMainTitle;
  w.size = {app_config::kMainWidth, app_config::kMainHeight};
  // Copied from size, so size has to be set first.
  w.min_size = w.size;
  w.resizable = false;
  w.maximizable = false;
  w.decorations = false;
  w.transparent = true;
  w.visible = false;
  w.skip_taskbar = true;
  w.always_on_top = true;
  w.focused = true;
  return w;
}

WindowDesc inspector_window(std::string_view route) {
  WindowDesc w;
  w.label = kInspectorLabel;
  w.page = "inspector.html?route=" + encode_query_value(route);
  w.title = "Kestrav Inspector";
  w.size = {960, 640};
  w.min_size = {680, 420};
  w.resizable = true;
  w.maximizable = false;
  return w;
}

std::string encode_query_value(std::string_view text) {
  std::string out;
  // Works on bytes, not characters: é in UTF-8 is C3 A9 and becomes %C3%A9. unsigned char keeps
  // bytes above 127 from turning negative where char is signed.
  for (unsigned char c : text) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '*' || c == '-' || c == '.' || c == '_';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace app
