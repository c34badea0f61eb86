// A shell without a display for the application's own logic: windows are
// records, the status item a rectangle, and the main thread a queue that the
// test drains itself. Jobs run on a real thread pool.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/shell.h"
#include "platform/thread_pool.h"

namespace kestrav_test {

// Keeps in public fields both the answers a test arranges, such as rectangles, errors and
// refusals, and the traces the application leaves, such as window records, highlights and the quit
// code. A window exists once create_window has stored it, and later calls look it up by label
// through find. Posted tasks wait in the queue until run_main_until runs them on its caller's
// thread. The mutex guards the queue and the check of drop_posted; the other fields have no lock,
// so a test must not touch them while another thread does.
class FakeShell : public app::Shell {
 public:
  struct Window {
    app::WindowDesc desc;
    bool visible = false;
    std::optional<app::Position> position;
    int shows = 0;
    bool hides_when_inactive = false;
  };

  int run(app::ShellHandlers) override { return 0; }
  bool has_display() const override { return true; }
  void quit(int code) override { quit_code = code; }

  void post_main(platform::Task task) override {
    std::lock_guard lock(mutex_);
    // Nothing is queued and nobody is woken, so a run_main_until with an empty queue sleeps on to
    // its deadline.
    if (drop_posted) return;
    queue_.push_back(std::move(task));
    posted_.notify_all();
  }
  bool run_job(platform::Task task) override {
    if (refuse_jobs) return false;
    return pool_.run(std::move(task));
  }

  /// Runs posted tasks, as the main loop would, until `done` holds or
  /// `timeout` passes; true when it holds.
  template <typename Pred>
  bool run_main_until(Pred done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // Fixed once, so the timeout bounds the waiting as a whole and does not start again with each
    // task.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Checked once before each task, so a predicate may count passes. A flag set by another
      // thread without a post is seen only after the next task or at the deadline.
      if (done()) return true;
      platform::Task task;
      {
        std::unique_lock lock(mutex_);
        // On timeout the predicate gets a last look. That call still holds the mutex, so `done`
        // must not post.
        if (!posted_.wait_until(lock, deadline, [&] { return !queue_.empty(); })) return done();
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      // Runs after the lock is released, so the task may itself call post_main.
      task();
    }
  }

  std::optional<bool> window_visible(std::string_view label) override {
    auto* w = find(label);
    if (w == nullptr) return std::nullopt;
    return w->visible;
  }
  std::optional<app::Size> window_outer_size(std::string_view label) override {
    auto* w = find(label);
    if (w == nullptr || !outer_size_readable) return std::nullopt;
    return w->desc.size;
  }
  void move_window(std::string_view label, const app::Position& pos) override {
    if (auto* w = find(label)) w->position = pos;
  }
  bool show_window(std::string_view label) override {
    auto* w = find(label);
    if (w == nullptr) return false;
    w->visible = true;
    // Counts calls, also for a window that is already visible, so tests can tell one show from
    // two.
    ++w->shows;
    return true;
  }
  void hide_window(std::string_view label) override {
    if (auto* w = find(label)) w->visible = false;
  }
  void hide_when_inactive(std::string_view label) override {
    if (auto* w = find(label)) w->hides_when_inactive = true;
  }
  tl::expected<void, std::string> create_window(const app::WindowDesc& desc) override {
    if (create_error) return tl::unexpected(*create_error);
    // Creating a label again replaces its record: position and show count start afresh.
    windows[desc.label] = Window{desc, desc.visible};
    return {};
  }

  std::optional<app::Rect> work_area_at(const app::Point&) override { return work_area; }
  std::optional<app::Rect> primary_monitor() override { return monitor; }
  std::optional<app::Rect> monitor_at(const app::Point&) override { return monitor; }

  tl::expected<void, std::string> set_application_menu(const std::vector<app::Submenu>&) override {
    return {};
  }
  tl::expected<void, std::string> add_status_item(app::StatusItemDesc desc) override {
    status_item = std::move(desc);
    return {};
  }
  std::optional<app::Rect> status_item_rect(std::string_view id) override {
    // Stays empty until a test sets status_rect, whether or not add_status_item was called.
    return id == "kestrav-menubar" ? status_rect : std::nullopt;
  }
  void set_status_item_highlight(std::string_view id, bool on) override {
    if (id == "kestrav-menubar") highlights.push_back(on);
  }

  void listen(std::string_view event, std::function<void(std::string_view)> handler) override {
    listeners[std::string(event)] = std::move(handler);
  }

  Window* find(std::string_view label) {
    auto it = windows.find(std::string(label));
    return it == windows.end() ? nullptr : &it->second;
  }

  std::map<std::string, Window> windows;
  std::optional<app::Rect> status_rect;
  std::optional<app::Rect> work_area;
  std::optional<app::Rect> monitor;
  std::optional<app::StatusItemDesc> status_item;
  std::vector<bool> highlights;
  /// Event handlers by event name.
  std::map<std::string, std::function<void(std::string_view)>> listeners;
  std::optional<int> quit_code;
  std::optional<std::string> create_error;
  bool outer_size_readable = true;
  bool refuse_jobs = false;
  /// Tasks posted to the main thread are dropped unrun (a shell that is
  /// going away).
  bool drop_posted = false;

 private:
  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<platform::Task> queue_;
  // Declared last and so destroyed first, while the mutex and queue that a job may post to still
  // exist.
  platform::ThreadPool pool_{
      platform::ThreadPool::Options{1 << 20, std::chrono::milliseconds(200)}};
};

}  // namespace kestrav_test
