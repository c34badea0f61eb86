#include "app/deep_link.h"

#include <glib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/popover.h"
#include "app/shell.h"
#include "app_config.h"
#include "desktop_entry.h"
#include "logging/log.h"
#include "platform/atomic_file.h"
#include "platform/os_error.h"
#include "platform/process.h"

namespace app {
namespace {

namespace fs = std::filesystem;

struct UriFree {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};

// An absolute URL's normalised text; none when `text` is not one.
std::optional<std::string> normalised_url(const std::string& text) {
  std::unique_ptr<GUri, UriFree> uri(g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, nullptr));
  if (!uri || text.find('\0') != std::string::npos) return std::nullopt;
  // Some parsed forms have no text: without a host, a path that begins with
  // "//" once its dot segments are gone ("kestrav:/..//x") would read as a
  // host; with one, a path must be empty or begin with "/". Not URLs either,
  // and GLib refuses to write them only with a critical warning.
  const char* host = g_uri_get_host(uri.get());
  std::string_view path = g_uri_get_path(uri.get());
  if (host == nullptr ? path.starts_with("//") : !path.empty() && !path.starts_with('/')) {
    return std::nullopt;
  }
  char* out = g_uri_to_string(uri.get());
  if (out == nullptr) return std::nullopt;
  std::string serialised(out);
  g_free(out);
  return serialised;
}

// Characters that make a desktop entry's Exec argument need quotes.
constexpr std::string_view kExecReserved = " \t\n\"'\\><~|&;$*?#()`";

// The executable's path as an argument of the Exec key: "%" doubled,
// quoted when it holds a reserved character, then escaped as every string
// value of the file is.
std::string exec_argument(std::string_view exe) {
  std::string arg;
  for (char c : exe) {
    arg += c;
    if (c == '%') arg += '%';
  }
  if (arg.find_first_of(kExecReserved) != std::string::npos) {
    std::string quoted = "\"";
    for (char c : arg) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
      quoted += c;
    }
    arg = quoted + "\"";
  }
  std::string value;
  for (char c : arg) {
    switch (c) {
      case '\\':
        value += "\\\\";
        break;
      case '\n':
        value += "\\n";
        break;
      case '\t':
        value += "\\t";
        break;
      case '\r':
        value += "\\r";
        break;
      default:
        value += c;
    }
  }
  return value;
}

std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::optional<std::vector<std::string>> parse_deep_link_payload(std::string_view payload) {
  using nlohmann::json;
  json doc = json::parse(payload.begin(), payload.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_array()) return std::nullopt;
  std::vector<std::string> urls;
  for (const json& item : doc) {
    if (!item.is_string()) return std::nullopt;
    auto url = normalised_url(item.get<std::string>());
    if (!url) return std::nullopt;
    urls.push_back(std::move(*url));
  }
  return urls;
}

std::vector<std::string> deep_link_arguments(const std::vector<std::string>& args) {
  std::vector<std::string> links;
  // The scheme compared in place, case-insensitively: asking GLib for it
  // would intern every scheme that a command line brings, for good.
  const std::string_view scheme = app_config::kDeepLinkScheme;
  for (const std::string& arg : args) {
    bool match = arg.size() > scheme.size() && arg[scheme.size()] == ':';
    for (size_t i = 0; match && i < scheme.size(); ++i) {
      match = g_ascii_tolower(arg[i]) == scheme[i];
    }
    if (match) links.push_back(arg);
  }
  return links;
}

std::optional<std::string> deep_link_payload(const std::vector<std::string>& links) {
  nlohmann::json urls = links;
  try {
    return urls.dump();
  } catch (const nlohmann::json::type_error&) {
    // A link that is not UTF-8.
    return std::nullopt;
  }
}

void on_deep_link(Shell& shell, std::string_view payload,
                  const std::function<void()>& reveal_later) {
  auto urls = parse_deep_link_payload(payload);
  if (!urls) return;
  for (const std::string& url : *urls) {
    logging::log(logging::LogLevel::Info, "kestrav deep link: " + url);
  }
  if (!shell.window_visible(kPopoverLabel)) return;
  if (popover_visible(shell)) {
    shell.show_window(kPopoverLabel);
    return;
  }
  // A hidden popover goes where a click on the status item would put it.
  if (toggle_popover(shell, std::nullopt)) return;
  if (reveal_later) {
    reveal_later();
  } else {
    shell.show_window(kPopoverLabel);
  }
}

std::string desktop_entry(std::string_view exe) {
  std::string entry(app_config::kDesktopEntryTemplate);
  constexpr std::string_view kExec = "@EXEC@";
  if (size_t at = entry.find(kExec); at != std::string::npos) {
    entry.replace(at, kExec.size(), exec_argument(exe));
  }
  return entry;
}

tl::expected<void, std::string> register_url_scheme(const std::string& applications_dir,
                                                    const std::string& exe,
                                                    const std::string& xdg_mime) {
  std::error_code ec;
  fs::create_directories(applications_dir, ec);
  if (ec) return tl::unexpected(platform::os_error_text(ec.value()));
  const std::string path = applications_dir + "/" + std::string(app_config::kDesktopEntryName);
  const std::string entry = desktop_entry(exe);
  if (read_whole(path) != entry) {
    if (auto written = platform::write_file_atomically(path, entry); !written) return written;
  }
  auto child = platform::spawn(
      {xdg_mime, "default", std::string(app_config::kDesktopEntryName), "x-scheme-handler/kestrav"},
      platform::SpawnOptions{.quiet = true});
  if (!child) return tl::unexpected(xdg_mime + ": " + child.error());
  auto status = platform::wait_child(child->pid);
  if (!status) return tl::unexpected(xdg_mime + ": " + status.error());
  if (!platform::exited_successfully(*status)) {
    return tl::unexpected(xdg_mime + ": " + platform::describe_wait_status(*status));
  }
  return {};
}

void listen_for_deep_links(const platform::Paths& paths, const std::shared_ptr<Shell>& shell) {
  if (shell->has_display() && paths.home) {
    const char* data_home = std::getenv("XDG_DATA_HOME");
    fs::path data = data_home != nullptr && data_home[0] == '/'
                        ? fs::path(data_home)
                        : fs::path(*paths.home) / ".local/share";
    if (auto exe = platform::current_executable()) {
      (void)register_url_scheme((data / "applications").string(), *exe);
    }
  }
  // The shell owns its listeners: they hold it weakly.
  std::weak_ptr<Shell> weak = shell;
  shell->listen(kDeepLinkEvent, [weak](std::string_view payload) {
    auto shell = weak.lock();
    if (!shell) return;
    on_deep_link(*shell, payload, [weak] {
      if (auto shell = weak.lock()) launch_popover_thread(shell);
    });
  });
}

}  // namespace app
