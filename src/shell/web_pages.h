// The embedded pages: one web context shared by every window (one store of
// page data, so a page's local storage and its storage events reach the
// other window), the page scheme serving the compiled-in files, and web
// views that carry the page bridge.
//
// Safety: pages run under a strict content security policy (their own
// files only: no inline script, no other origin); navigations that leave
// the page scheme and every new window a page asks for are refused; only a
// view showing a page of the scheme has its commands answered.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/assets.h"

namespace shell {

/// A page's command message and where its reply text goes.
using CommandHandler =
    std::function<void(std::string_view message, std::function<void(std::string reply)>)>;

class PageContext {
 public:
  /// Pages come from `assets` (searched in order); page data (local storage)
  /// is kept under `data_dir`, or only in memory without one.
  PageContext(std::vector<app::AssetTable> assets, const std::optional<std::string>& data_dir);
  ~PageContext();
  PageContext(const PageContext&) = delete;
  PageContext& operator=(const PageContext&) = delete;

  void set_command_handler(CommandHandler handler) { on_command_ = std::move(handler); }

  /// A new web view (floating reference) loading the application page
  /// `page` ("index.html", "inspector.html?route=web").
  WebKitWebView* open_page(std::string_view page, bool transparent);

  /// "kestrav-app://app/<page>".
  static std::string page_uri(std::string_view page);
  /// Whether `uri` is a page of the page scheme.
  static bool is_app_page(std::string_view uri);

 private:
  static void serve(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_message(WebKitUserContentManager* manager, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer view);

  WebKitWebContext* context_ = nullptr;
  std::vector<app::AssetTable> assets_;
  CommandHandler on_command_;
};

}  // namespace shell
