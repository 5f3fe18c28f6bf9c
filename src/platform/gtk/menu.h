#pragma once
/// A popup menu of plain items, check items and separators, described before the toolkit
/// starts and built into widgets when first shown; activations go to one process-wide queue.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace norv::gui {

/// Identifies a menu item; unique within the process.
using ItemId = std::uint64_t;

class Menu {
 public:
  Menu();
  ~Menu();
  Menu(const Menu&) = delete;
  Menu& operator=(const Menu&) = delete;

  /// Appending fails with Error once the menu has been built into widgets.
  ItemId append_item(const std::string& text, bool enabled);
  ItemId append_check_item(const std::string& text, bool checked);
  void append_separator();

  /// Changes an item's text, also while the menu is shown.
  void set_text(ItemId id, const std::string& text);
  /// The text the item shows now.
  std::string text(ItemId id) const;
  /// Whether a check item is ticked now (the toolkit toggles it before the activation is queued).
  bool is_checked(ItemId id) const;

  /// Builds the widgets on first call (the event loop must exist) and returns the GtkMenu, for
  /// the other layers of this library.
  void* native();

  struct Entry;

 private:
  Entry& entry(ItemId id) const;
  std::vector<std::unique_ptr<Entry>> entries_;
  void* menu_ = nullptr;
};

/// The process-wide queue of menu activations: one id per activation, in order. Safe from any
/// thread; every push also wakes the event loop.
namespace menu_events {
void push(ItemId id);
/// The oldest queued activation, without waiting; none when the queue is empty.
std::optional<ItemId> try_next();
}  // namespace menu_events

}  // namespace norv::gui
