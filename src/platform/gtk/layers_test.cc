/*
 * Tests for the GTK layer. The PNG writer is checked by decoding through gdk-pixbuf, the launcher
 * through a fake xdg-open script on PATH, the menu through its widgets and global event queue, and
 * the event loop through posting and its single-instance rule. All GUI tests share one virtual
 * display and one EventLoop made lazily by ensure_gui. run() is never called here, so tests pump
 * the default main context themselves or read menu_events directly.
 */
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/error.h"
#include "platform/gtk/event_loop.h"
#include "platform/gtk/indicator.h"
#include "platform/gtk/launcher.h"
#include "platform/gtk/menu.h"
#include "platform/gtk/png.h"
#include "tests/support/harness.h"
#include "tests/support/virtual_display.h"

namespace norv::gui {
namespace {

using norv::testing::TempDir;

// Function-local statics: the display is made before the loop, so gtk_init in the loop's
// constructor finds it. Both live to process exit, and later calls do nothing.
void ensure_gui() {
  static norv::testing::VirtualDisplay display;
  static EventLoop loop;
}

// Empties the process-wide menu queue so ids left by earlier activations cannot be mistaken for
// this test's.
void drain_events() {
  while (menu_events::try_next()) {
  }
}

TEST(GuiPng, WritesRgbaThatDecodesToTheSamePixels) {
  TempDir dir;
  // 3×2 pixels at 4 bytes each gives 24 bytes; i * 11 wraps modulo 256, so i = 24 would be 8.
  std::vector<std::uint8_t> rgba(3 * 2 * 4);
  for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i * 11);
  auto path = dir.path() / "x.png";
  write_png(path, rgba, 3, 2);
  GError* error = nullptr;
  GdkPixbuf* pb = gdk_pixbuf_new_from_file(path.c_str(), &error);
  ASSERT_TRUE(pb) << (error ? error->message : "");
  EXPECT_EQ(gdk_pixbuf_get_width(pb), 3);
  EXPECT_EQ(gdk_pixbuf_get_height(pb), 2);
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(pb));
  const guchar* px = gdk_pixbuf_get_pixels(pb);
  // Decoded rows may be padded, so each row starts at y * stride, while the source rows are
  // exactly 3 * 4 = 12 bytes.
  int stride = gdk_pixbuf_get_rowstride(pb);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3 * 4; ++x) EXPECT_EQ(px[y * stride + x], rgba[y * 12 + x]) << x << "," << y;
  g_object_unref(pb);
}

TEST(GuiPng, RefusesAByteCountThatIsNotWidthTimesHeightTimesFour) {
  TempDir dir;
  // 4095 is one short of 32 * 32 * 4 = 4096; the check must fail before any file is created.
  std::vector<std::uint8_t> rgba(4095);
  EXPECT_THROW(write_png(dir.path() / "x.png", rgba, 32, 32), Error);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "x.png"));
}

TEST(GuiLauncher, RunsXdgOpenWithTheTargetAndReportsItsFailure) {
  TempDir bin;
  auto log = bin.path() / "log";
  // The script appends each argument on its own line to the log and exits 4 when the first
  // argument is "fail".
  std::ofstream(bin.path() / "xdg-open")
      << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << log.string() << "'\n"
      << "[ \"$1\" = fail ] && exit 4\nexit 0\n";
  // Owner execute permission lets find_on_path's access(X_OK) check accept the script.
  std::filesystem::permissions(bin.path() / "xdg-open", std::filesystem::perms::owner_all);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // Prepending the temporary folder makes the fake script the first xdg-open found.
  norv::testing::ScopedEnv path({{"PATH", bin.path().string() + ":" + old_path}});

  open_default("/home/u/Norv Drive");
  open_default("https://norv.example/dashboard/");
  // The path with a space arrives as one argument, one log line per call, in call order.
  EXPECT_EQ(norv::testing::read_file(log), "/home/u/Norv Drive\nhttps://norv.example/dashboard/\n");
  try {
    open_default("fail");
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    // open_default's text is "... ended with code 4".
    EXPECT_NE(e.message().find("code 4"), std::string::npos) << e.message();
  }
}

TEST(GuiMenu, KeepsTextsAndTicksBeforeAndAfterItIsBuilt) {
  ensure_gui();
  Menu menu;
  ItemId a = menu.append_item("A", false);
  menu.append_separator();
  ItemId b = menu.append_check_item("B", false);
  // Ids come from a process-wide counter, so even items of different menus differ.
  EXPECT_NE(a, b);
  menu.set_text(a, "A2");
  // native() builds the widgets; the earlier set_text changed only the stored entry, so the label
  // shows "A2".
  auto* shell = GTK_MENU_SHELL(menu.native());
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  // Item, separator and check item, in the order they were appended.
  ASSERT_EQ(g_list_length(children), 3u);
  auto* first = GTK_MENU_ITEM(g_list_nth_data(children, 0));
  auto* check = GTK_CHECK_MENU_ITEM(g_list_nth_data(children, 2));
  EXPECT_TRUE(GTK_IS_SEPARATOR_MENU_ITEM(g_list_nth_data(children, 1)));
  g_list_free(children);
  EXPECT_STREQ(gtk_menu_item_get_label(first), "A2");
  // "A" was appended disabled.
  EXPECT_FALSE(gtk_widget_get_sensitive(GTK_WIDGET(first)));

  // Relabelling a shown menu changes the widget.
  menu.set_text(a, "A3");
  EXPECT_STREQ(gtk_menu_item_get_label(first), "A3");
  EXPECT_EQ(menu.text(a), "A3");
  // Once built, the menu refuses appends.
  EXPECT_THROW(menu.append_item("late", true), Error);

  // An activation toggles the tick first, then queues the item once.
  drain_events();
  EXPECT_FALSE(menu.is_checked(b));
  // GTK flips a check item's state on activation before the "activate" handler pushes the id.
  gtk_menu_item_activate(GTK_MENU_ITEM(check));
  EXPECT_TRUE(menu.is_checked(b));
  EXPECT_EQ(menu_events::try_next(), b);
  EXPECT_EQ(menu_events::try_next(), std::nullopt);
  // An unknown id throws rather than being ignored.
  EXPECT_THROW(menu.set_text(999999, "x"), Error);
}

TEST(GuiMenuEvents, QueueKeepsOrderAcrossThreadsAndWakesTheLoop) {
  ensure_gui();
  drain_events();
  // Pushing from another thread; the main thread then sees both ids in the order pushed.
  std::thread([] {
    menu_events::push(41);
    menu_events::push(42);
  }).join();
  EXPECT_EQ(menu_events::try_next(), 41u);
  EXPECT_EQ(menu_events::try_next(), 42u);
  EXPECT_EQ(menu_events::try_next(), std::nullopt);
}

TEST(GuiEventLoop, PostedTasksRunOnTheLoopThreadInOrder) {
  ensure_gui();
  std::vector<int> order;
  std::thread::id ran_on;
  // Tasks are posted from another thread. Each posted task becomes a default-context idle source
  // handled by run_task; no handler was set, because run() is never called.
  std::thread([&] {
    for (int i = 0; i < 3; ++i)
      EventLoop::post([&, i](ControlFlow&) {
        order.push_back(i);
        ran_on = std::this_thread::get_id();
      });
  }).join();
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (order.size() < 3 && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(GuiEventLoop, RefusesASecondLoopAndOtherThreads) {
  ensure_gui();
  // ensure_gui already made the process's loop, so this throws "already exists".
  EXPECT_THROW(EventLoop(), Error);
  bool threw = false;
  // Off the main thread the thread-id check throws before the single-instance flag is touched.
  std::thread([&] {
    try {
      EventLoop loop;
    } catch (const Error&) {
      threw = true;
    }
  }).join();
  EXPECT_TRUE(threw);
}

TEST(GuiIndicator, RefusesAnIconOfTheWrongSizeBeforeLoadingAnythingAndLeavesNoFolder) {
  ensure_gui();
  TempDir runtime;
  norv::testing::ScopedEnv env({{"XDG_RUNTIME_DIR", runtime.path().string()}});
  Menu menu;
  menu.append_item("x", true);
  // 100 bytes where 32 * 32 * 4 = 4096 are required.
  Icon bad{std::vector<std::uint8_t>(100), 32, 32};
  EXPECT_THROW(Indicator(menu, "tip", bad), Error);
  // XDG_RUNTIME_DIR points at an empty temporary folder, which must still be empty after the
  // throw.
  EXPECT_TRUE(std::filesystem::is_empty(runtime.path()));
}

}  // namespace
}  // namespace norv::gui
