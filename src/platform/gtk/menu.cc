/*
 * Menu stores entries for items, check items and separators, and turns them into GTK widgets only
 * on the first native() call. After that, appends throw, while text changes and tick reads go
 * through the widgets. Each item gets a process-wide id. An activation pushes that id into a
 * mutex-guarded global queue and wakes the event loop, whose handler drains the queue with
 * try_next.
 */
#include "platform/gtk/menu.h"

#include <gtk/gtk.h>

#include <atomic>
#include <deque>
#include <mutex>

#include "base/error.h"
#include "platform/gtk/event_loop.h"

namespace norv::gui {

namespace {
// Starts at 1, so no item gets 0, the id separators keep.
std::atomic<ItemId> g_next_id{1};
std::mutex g_events_mutex;
// Shared by any thread that pushes and by the loop thread that pops; first in, first out.
std::deque<ItemId> g_events;
}  // namespace

struct Menu::Entry {
  enum class Kind { Item, Check, Separator } kind = Kind::Item;
  ItemId id = 0;
  std::string text;
  bool enabled = true;
  bool checked = false;
  GtkWidget* widget = nullptr;
};

namespace menu_events {
// Only the deque is locked; wake() then asks the loop to call its handler, which can pull the id.
void push(ItemId id) {
  {
    std::lock_guard lock(g_events_mutex);
    g_events.push_back(id);
  }
  EventLoop::wake();
}

std::optional<ItemId> try_next() {
  std::lock_guard lock(g_events_mutex);
  if (g_events.empty()) return std::nullopt;
  ItemId id = g_events.front();
  g_events.pop_front();
  return id;
}
}  // namespace menu_events

Menu::Menu() = default;

// Drops the widget tree built by native(), if any.
Menu::~Menu() {
  if (menu_) gtk_widget_destroy(GTK_WIDGET(menu_));
}

ItemId Menu::append_item(const std::string& text, bool enabled) {
  // Throws before taking an id, so a refused append uses up no id.
  if (menu_) throw Error("menu: cannot append an item to a menu that is already shown");
  auto e = std::make_unique<Entry>();
  e->id = g_next_id++;
  e->text = text;
  e->enabled = enabled;
  entries_.push_back(std::move(e));
  return entries_.back()->id;
}

ItemId Menu::append_check_item(const std::string& text, bool checked) {
  // Check items always start enabled: append_item is called with true, and then kind and tick are
  // changed.
  ItemId id = append_item(text, true);
  entries_.back()->kind = Entry::Kind::Check;
  entries_.back()->checked = checked;
  return id;
}

void Menu::append_separator() {
  if (menu_) throw Error("menu: cannot append a separator to a menu that is already shown");
  auto e = std::make_unique<Entry>();
  e->kind = Entry::Kind::Separator;
  entries_.push_back(std::move(e));
}

// Linear search that skips separators, which all share id 0. Entries are held through unique_ptr,
// so a const method can hand back a mutable Entry.
Menu::Entry& Menu::entry(ItemId id) const {
  for (auto& e : entries_) {
    if (e->kind != Entry::Kind::Separator && e->id == id) return *e;
  }
  throw Error("menu: no item with id " + std::to_string(id));
}

void Menu::set_text(ItemId id, const std::string& text) {
  Entry& e = entry(id);
  e.text = text;
  if (e.widget) gtk_menu_item_set_label(GTK_MENU_ITEM(e.widget), text.c_str());
}

std::string Menu::text(ItemId id) const { return entry(id).text; }

bool Menu::is_checked(ItemId id) const {
  Entry& e = entry(id);
  // Once built, clicks flip the widget and not e.checked, so the widget is asked instead.
  if (e.widget && e.kind == Entry::Kind::Check) {
    return gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(e.widget));
  }
  return e.checked;
}

namespace {
void on_activate(GtkMenuItem*, gpointer data) {
  // The id travels in the user-data pointer itself, so there is nothing to allocate or free per
  // item.
  menu_events::push(static_cast<ItemId>(reinterpret_cast<std::uintptr_t>(data)));
}
}  // namespace

void* Menu::native() {
  if (menu_) return menu_;
  // gtk_init runs in the EventLoop constructor, so widgets cannot be made before one exists.
  if (!EventLoop::exists()) throw Error("menu: the event loop does not exist yet");
  GtkWidget* menu = gtk_menu_new();
  for (auto& e : entries_) {
    GtkWidget* w = nullptr;
    switch (e->kind) {
      case Entry::Kind::Separator:
        w = gtk_separator_menu_item_new();
        break;
      case Entry::Kind::Check:
        w = gtk_check_menu_item_new_with_label(e->text.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), e->checked);
        break;
      case Entry::Kind::Item:
        w = gtk_menu_item_new_with_label(e->text.c_str());
        break;
    }
    if (e->kind != Entry::Kind::Separator) {
      gtk_widget_set_sensitive(w, e->enabled);
      // Connected after the initial tick so that building the menu queues nothing.
      g_signal_connect(w, "activate", G_CALLBACK(on_activate),
                       reinterpret_cast<gpointer>(static_cast<std::uintptr_t>(e->id)));
    }
    gtk_widget_show(w);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    e->widget = w;
  }
  // gtk_menu_new returns a floating reference; sinking it gives Menu its own reference, held until
  // the destructor.
  g_object_ref_sink(menu);
  menu_ = menu;
  return menu_;
}

}  // namespace norv::gui
