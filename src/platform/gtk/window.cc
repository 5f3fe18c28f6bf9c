#include "platform/gtk/window.h"

#include <gtk/gtk.h>

#include "base/error.h"
#include "platform/gtk/event_loop.h"

namespace norv::gui {

struct Window::Impl {
  GtkWidget* window = nullptr;
  std::function<void()> on_close;
};

namespace {
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* impl = static_cast<Window::Impl*>(data);
  if (impl->on_close) impl->on_close();
  return TRUE;  // keep the window; the callback ends the process when it wants to
}
}  // namespace

Window::Window(const WindowSettings& settings) : impl_(std::make_unique<Impl>()) {
  if (!EventLoop::exists()) throw Error("window: the event loop does not exist yet");
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w), settings.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(w), settings.width, settings.height);
  gtk_window_set_resizable(GTK_WINDOW(w), settings.resizable);
  if (!settings.resizable) {
    // A non-resizable GTK window takes its child's natural size, not the default size.
    gtk_widget_set_size_request(w, settings.width, settings.height);
  }
  gtk_window_set_accept_focus(GTK_WINDOW(w), TRUE);
  g_signal_connect(w, "delete-event", G_CALLBACK(on_delete), impl_.get());
  gtk_widget_show(w);
  impl_->window = w;
}

Window::~Window() {
  if (impl_->window) gtk_widget_destroy(impl_->window);
}

void Window::on_close_request(std::function<void()> on_close) { impl_->on_close = std::move(on_close); }

void* Window::native() const { return impl_->window; }

}  // namespace norv::gui
