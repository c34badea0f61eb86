// The GTK implementation of the application shell (see app/shell.h).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/shell.h"
#include "platform/thread_pool.h"
#include "shell/desktop_shell.h"
#include "shell/status_item.h"
#include "shell/web_pages.h"

namespace shell {

class GtkShell : public app::Shell {
 public:
  /// GTK must be initialised, on the calling thread.
  explicit GtkShell(DesktopOptions options);
  ~GtkShell() override;

  /// Claims the single-instance name on the session bus: true when this
  /// start holds it. False when another instance holds it: this start's
  /// links (or a plain activation) have been sent to it. The error's text
  /// when another instance holds it but did not answer within the hand-over
  /// time, or refused. When the name cannot be claimed, the failure is kept
  /// and `run` reports it (true).
  tl::expected<bool, std::string> claim_instance();

  int run(app::ShellHandlers handlers) override;
  bool has_display() const override { return true; }
  void quit(int code) override;

  void post_main(platform::Task task) override;
  bool run_job(platform::Task task) override;

  std::optional<bool> window_visible(std::string_view label) override;
  std::optional<app::Size> window_outer_size(std::string_view label) override;
  void move_window(std::string_view label, const app::Position& pos) override;
  bool show_window(std::string_view label) override;
  void hide_window(std::string_view label) override;
  void hide_when_inactive(std::string_view label) override;
  tl::expected<void, std::string> create_window(const app::WindowDesc& desc) override;

  std::optional<app::Rect> work_area_at(const app::Point& p) override;
  std::optional<app::Rect> primary_monitor() override;
  std::optional<app::Rect> monitor_at(const app::Point& p) override;

  tl::expected<void, std::string> set_application_menu(
      const std::vector<app::Submenu>& menu) override;
  tl::expected<void, std::string> add_status_item(app::StatusItemDesc desc) override;
  std::optional<app::Rect> status_item_rect(std::string_view id) override;
  void set_status_item_highlight(std::string_view id, bool on) override;
  void listen(std::string_view event, std::function<void(std::string_view)> handler) override;

 private:
  struct Window {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    bool hide_when_inactive = false;
    bool maximizable = true;
  };

  static void on_activate(GApplication* app, gpointer self);
  static gboolean on_stop_signal(gint fd, GIOCondition condition, gpointer self);
  static void on_active_changed(GObject* window, GParamSpec*, gpointer self);
  static void on_popover_hidden(GtkWidget* window, gpointer self);
  static gboolean check_inactive(gpointer self);
  static void on_destroy(GtkWidget* widget, gpointer self);
  static void on_action(GSimpleAction* action, GVariant* parameter, gpointer self);

  void start();
  /// Starts the application once, on the first activation or opening.
  void start_once();
  /// Hands the kestrav:// links among `links` to the deep-link listeners.
  void open_links(const std::vector<std::string>& links);
  void add_actions();
  void run_action(std::string_view name, GVariant* parameter);
  Window* find(std::string_view label);
  Window* active_window();
  TrayColours tray_colours();

  DesktopOptions options_;
  GtkApplication* app_ = nullptr;
  app::ShellHandlers handlers_;
  std::unique_ptr<PageContext> pages_;
  std::map<std::string, Window, std::less<>> windows_;
  std::vector<std::unique_ptr<StatusItem>> status_items_;
  std::map<std::string, std::vector<std::function<void(std::string_view)>>, std::less<>> listeners_;
  platform::ThreadPool jobs_;
  /// This start's own links, delivered once the application is up.
  std::vector<std::string> start_links_;
  /// Why the single-instance name could not be claimed.
  std::optional<std::string> register_error_;
  bool started_ = false;
  bool inactive_check_pending_ = false;
  bool quit_requested_ = false;
  int exit_code_ = 0;
};

}  // namespace shell
