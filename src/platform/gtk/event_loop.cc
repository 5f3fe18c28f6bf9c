#include "platform/gtk/event_loop.h"

#include <gtk/gtk.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "base/error.h"
#include "platform/process.h"

namespace norv::gui {
namespace {

std::atomic<bool> g_created{false};
// Touched on the main thread only.
Handler g_handler;
guint g_timer = 0;

void call_handler();

void apply(const ControlFlow& flow) {
  if (flow.exit_code()) process::exit_now(*flow.exit_code());
  if (g_timer != 0) {
    g_source_remove(g_timer);
    g_timer = 0;
  }
  if (const auto& at = flow.wake_at()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*at - std::chrono::steady_clock::now());
    guint ms = left.count() > 0 ? static_cast<guint>(left.count()) : 0;
    g_timer = g_timeout_add(ms, [](gpointer) -> gboolean {
      g_timer = 0;
      call_handler();
      return G_SOURCE_REMOVE;
    }, nullptr);
  }
}

void call_handler() {
  if (!g_handler) return;
  ControlFlow flow;
  g_handler(flow);
  apply(flow);
}

gboolean run_task(gpointer data) {
  auto* task = static_cast<Task*>(data);
  ControlFlow flow;
  (*task)(flow);
  delete task;
  // The task's own wishes come first (an exit ends here); then the handler sees the event.
  if (flow.exit_code()) process::exit_now(*flow.exit_code());
  call_handler();
  return G_SOURCE_REMOVE;
}

}  // namespace

EventLoop::EventLoop() {
  if (syscall(SYS_gettid) != getpid()) throw Error("the event loop must be created on the main thread");
  if (g_created.exchange(true)) throw Error("the event loop already exists");
  // Without a display this prints GTK's warning and exits with code 1.
  gtk_init(nullptr, nullptr);
}

bool EventLoop::exists() { return g_created.load(); }

void EventLoop::run(Handler handler) {
  g_handler = std::move(handler);
  g_idle_add([](gpointer) -> gboolean {
    call_handler();
    return G_SOURCE_REMOVE;
  }, nullptr);
  for (;;) gtk_main();
}

void EventLoop::post(Task task) {
  // g_idle_add is safe from any thread and wakes the default main context.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new Task(std::move(task)), nullptr);
}

void EventLoop::wake() {
  g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer) -> gboolean {
    call_handler();
    return G_SOURCE_REMOVE;
  }, nullptr, nullptr);
}

}  // namespace norv::gui
