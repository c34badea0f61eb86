/*
 * Serves compiled-in pages to WebKit under a custom URI scheme and carries their script messages
 * to a command handler. The constructor ties the scheme to serve(), which looks each path up in
 * assets_. open_page() builds a view on the shared context, injects the bridge script and hangs
 * the PageContext on the view, where on_message() finds it again. The answer to a message travels
 * back through reply_with(), at once for a refusal and through a callback otherwise. WebKit holds
 * plain pointers to the PageContext, so it must outlive the requests and views that use it.
 */
#include "shell/web_pages.h"

#include <fmt/format.h>

#include "app/page_bridge.h"
#include "app_config.h"
#include "shell/main_loop.h"

namespace shell {
namespace {

// open_page() stores the PageContext on the view under this key and on_message() reads it back;
// the entry owns nothing.
constexpr const char* kContextKey = "kestrav-page-context";

// The closing slash is part of the test in is_app_page(): with host "app", an address on host
// "apple" does not match.
std::string scheme_prefix() {
  return fmt::format("{}://{}/", app_config::kPageScheme, app_config::kPageHost);
}

// Navigations inside the page scheme go ahead; others, and new windows, are
// refused.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer) {
  // FALSE leaves the decision to WebKit's default handling. Without this line the refusal at the
  // end would also drop the responses that carry the application's own pages.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    if (uri != nullptr && PageContext::is_app_page(uri)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
  }
  // Reached by new-window requests and by navigations whose address is null or outside the scheme.
  // TRUE ends the signal, so no default handler decides differently.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// The "create" signal asks for a view to hold the new window; null means that none is made.
GtkWidget* refuse_new_window(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;
}

// Releases only the value it creates. The references to `reply` and `js` stay the caller's, since
// on_message() calls this both with borrowed objects and with ones it has kept.
void reply_with(WebKitScriptMessageReply* reply, JSCContext* js, const std::string& text) {
  JSCValue* value = jsc_value_new_string(js, text.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

}  // namespace

PageContext::PageContext(std::vector<app::AssetTable> assets,
                         const std::optional<std::string>& data_dir)
    : assets_(std::move(assets)) {
  // With `data_dir` "/x" the cache goes to "/x/cache". The temporary string behind that path lives
  // until the whole expression ends, so its pointer is valid during the call.
  WebKitWebsiteDataManager* data =
      data_dir ? webkit_website_data_manager_new("base-data-directory", data_dir->c_str(),
                                                 "base-cache-directory",
                                                 (*data_dir + "/cache").c_str(), nullptr)
               : webkit_website_data_manager_new_ephemeral();
  context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  std::string scheme(app_config::kPageScheme);
  // `this` is handed over without a destroy notification, and serve() gets it back for each
  // request: the object has to stay at this address.
  webkit_web_context_register_uri_scheme(context_, scheme.c_str(), &PageContext::serve, this,
                                         nullptr);
  // A secure context, like an https page: the web clipboard works there.
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context_), scheme.c_str());
}

PageContext::~PageContext() {
  g_object_unref(context_);
}

// The page is appended unescaped, so a query such as "?route=web" passes through as written.
std::string PageContext::page_uri(std::string_view page) {
  return scheme_prefix() + std::string(page);
}

bool PageContext::is_app_page(std::string_view uri) {
  return uri.starts_with(scheme_prefix());
}

// The path excludes the query, so "inspector.html?route=web" finds the same asset as
// "inspector.html". A null path is looked up as an empty key.
void PageContext::serve(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<PageContext*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string_view key = path ? path : "";
  auto bytes = app::find_asset(self->assets_, key);
  if (!bytes) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page %s", path ? path : "");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The table is static: the stream reads it in place.
  GInputStream* stream = g_memory_input_stream_new_from_data(
      bytes->data(), static_cast<gssize>(bytes->size()), nullptr);
  std::string type(app::mime_type(key));
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(bytes->size()),
                                   type.c_str());
  // The request keeps its own reference to the stream while it reads; this drops the one from
  // creation.
  g_object_unref(stream);
}

gboolean PageContext::on_message(WebKitUserContentManager*, JSCValue* value,
                                 WebKitScriptMessageReply* reply, gpointer data) {
  return guarded([&]() -> gboolean {
    auto* view = WEBKIT_WEB_VIEW(data);
    auto* self = static_cast<PageContext*>(g_object_get_data(G_OBJECT(view), kContextKey));
    JSCContext* js = jsc_value_get_context(value);
    const char* uri = webkit_web_view_get_uri(view);
    // The order matters: `self` is tested before its handler is read. The address is the view's
    // current one, so a view that has left the scheme is refused even though its handler is still
    // connected.
    if (self == nullptr || !self->on_command_ || uri == nullptr || !is_app_page(uri)) {
      reply_with(reply, js,
                 app::bridge_reply(tl::unexpected(
                     std::string("the page bridge answers only the application's pages"))));
      return TRUE;
    }
    // Both branches yield memory from GLib's allocator, so one g_free() serves both. A message
    // that is not a string reaches the handler as empty text.
    char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : g_strdup("");
    std::string message(text);
    g_free(text);
    // The reply is answered later, perhaps from a job: keep it and its
    // script context alive until then.
    webkit_script_message_reply_ref(reply);
    g_object_ref(js);
    // The handler must call this function exactly once. It captures plain pointers, so copies
    // share the two references taken above: without a call they are never released, and a second
    // call would use them after release.
    self->on_command_(message, [reply, js](std::string answer) {
      reply_with(reply, js, answer);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
    return TRUE;
  });
}

WebKitWebView* PageContext::open_page(std::string_view page, bool transparent) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // WebKit reads the list up to its null entry, hence two slots for one pattern. `pattern` has to
  // live until the script is created.
  const char* allow[] = {nullptr, nullptr};
  std::string pattern = fmt::format("{}://*/*", app_config::kPageScheme);
  allow[0] = pattern.c_str();
  std::string source(app::page_bridge_script());
  // Injection at document start puts the bridge in place before the page's own scripts run; frames
  // inside the page do not get it.
  WebKitUserScript* bridge =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  std::string handler(app::kBridgeHandlerName);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(),
                                                                         nullptr);

  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
      nullptr);
  std::string csp(app_config::kContentSecurityPolicy);
  // These are passed at construction because the context, content manager and content security
  // policy cannot be set on a finished view.
  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content,
                   "settings", settings, "default-content-security-policy", csp.c_str(), nullptr));
  g_object_set_data(G_OBJECT(view), kContextKey, this);
  // The view owns the content manager; the handler dies with both.
  g_signal_connect(content, ("script-message-with-reply-received::" + handler).c_str(),
                   G_CALLBACK(&PageContext::on_message), view);
  // The view holds its own references to both by now, so the local ones can go.
  g_object_unref(settings);
  g_object_unref(content);
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(refuse_new_window), nullptr);
  if (transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  // Loading comes last, so that the bridge, the stored PageContext and the policy handlers are in
  // place for the first navigation, which decide_policy() judges like later ones.
  webkit_web_view_load_uri(view, page_uri(page).c_str());
  return view;
}

}  // namespace shell
