/*
 * Wraps one GTK top-level window whose life follows its C++ owner. Creation builds the window
 * around a vertical box, hooks up the close request and shows it; from then on a click on close
 * merely queues an event on the loop core, and the widget goes when the owning object does. Full
 * screen is kept as a flag of its own, so readers get the last requested mode, not the window
 * manager's state.
 */
#include "shell/window.hpp"

#include <gtk/gtk.h>

#include <string>

#include "shell/loop_core.hpp"

namespace velocanto::shell {

struct Window::Impl {
  GtkWidget* window = nullptr;  // referenced
  std::unique_ptr<ContentBox> vbox;
  // Borrowed from the loop given to create, which has to outlive the window because on_delete
  // queues through it.
  detail::LoopCore* core = nullptr;
  gulong delete_handler = 0;
  bool fullscreen = false;

  // The loop's handler decides; GTK must not destroy the window itself.
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<Impl*>(self)->core->queue(detail::CoreEventKind::CloseRequested);
    return TRUE;
  }
};

Window::Window(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::shared_ptr<Window> Window::create(const EventLoopBase& loop, std::string_view title) {
  auto impl = std::make_unique<Impl>();
  impl->core = &loop.core();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  impl->window = GTK_WIDGET(g_object_ref_sink(window));
  // A remote application never ran its start-up, so it cannot hold windows.
  if (!loop.is_remote()) gtk_application_add_window(loop.core().application(), GTK_WINDOW(window));
  const std::string title_text(title);
  gtk_window_set_title(GTK_WINDOW(window), title_text.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  gtk_window_set_decorated(GTK_WINDOW(window), TRUE);
  gtk_window_set_deletable(GTK_WINDOW(window), TRUE);
  gtk_window_set_resizable(GTK_WINDOW(window), TRUE);

  GtkWidget* vbox = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window), vbox);
  impl->vbox = std::make_unique<ContentBox>(vbox);

  // The signal holds the bare Impl address, which stays valid when the unique_ptr moves into the
  // Window below.
  impl->delete_handler = g_signal_connect(window, "delete-event", G_CALLBACK(&Impl::on_delete), impl.get());
  gtk_widget_show_all(window);
  return std::shared_ptr<Window>(new Window(std::move(impl)));
}

Window::~Window() {
  // Disconnected first so that no delete event reaches the Impl during teardown; the reference
  // held here keeps the pointer valid past the destroy.
  if (impl_->delete_handler != 0) g_signal_handler_disconnect(impl_->window, impl_->delete_handler);
  gtk_widget_destroy(impl_->window);
  g_object_unref(impl_->window);
}

ContentBox* Window::default_vbox() const { return impl_->vbox.get(); }

void Window::set_fullscreen(bool fullscreen) {
  impl_->fullscreen = fullscreen;
  GtkWindow* window = GTK_WINDOW(impl_->window);
  if (!fullscreen) {
    gtk_window_unfullscreen(window);
    return;
  }
  GdkDisplay* display = gtk_widget_get_display(impl_->window);
  GdkWindow* surface = gtk_widget_get_window(impl_->window);
  // An unrealized window has no GdkWindow; the null monitor then skips the search and the plain
  // full-screen call at the end applies.
  GdkMonitor* monitor = surface != nullptr ? gdk_display_get_monitor_at_window(display, surface) : nullptr;
  for (int i = 0, n = gdk_display_get_n_monitors(display); monitor != nullptr && i < n; ++i) {
    if (gdk_display_get_monitor(display, i) == monitor) {
      // GTK wants the monitor's index here, not its pointer, hence the search.
      gtk_window_fullscreen_on_monitor(window, gtk_widget_get_screen(impl_->window), i);
      return;
    }
  }
  gtk_window_fullscreen(window);
}

bool Window::is_fullscreen() const { return impl_->fullscreen; }

}  // namespace velocanto::shell
