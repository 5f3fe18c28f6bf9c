/*
 * Tests the login window in two layers. parse_credentials and fail_script are tested as plain
 * functions. The embedded page is tested in a real web view on a private X server: scripts are
 * evaluated in it and the GLib main context is pumped until a condition holds. The LoginPage
 * fixture records every message the page posts. The flow tests hand those messages to a LoginFlow
 * with stub logins and read its results from a locked Deliveries list, because workers deliver
 * from their own threads.
 */
#include "desktop/gui/login_window.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/gtk/event_loop.h"
#include "platform/gtk/web_view.h"
#include "platform/gtk/window.h"
#include "tests/support/virtual_display.h"

namespace norv::login_gui {
namespace {

using namespace std::chrono_literals;

TEST(LoginMessages, ParseCredentials) {
  struct Case {
    std::string message, email, password;
  };
  const std::vector<Case> cases = {
      {R"({"email":"a@b.ru","password":" p w "})", "a@b.ru", " p w "},
      {R"({"password":"x","email":"  spaced  ","extra":1})", "  spaced  ", "x"},
      {R"({"email":"a@b.ru"})", "a@b.ru", ""},
      {R"({"email":5,"password":null})", "", ""},
      {R"(["a@b.ru","x"])", "", ""},
      {"not json", "", ""},
      {R"({"email":"a","password":"b"} trailing)", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    auto got = parse_credentials(c.message);
    EXPECT_EQ(got.email, c.email) << c.message;
    EXPECT_EQ(got.password, c.password) << c.message;
  }
}

TEST(LoginMessages, FailScriptEscapesBackslashesThenApostrophes) {
  EXPECT_EQ(fail_script("Неверный email или пароль."), "window.norvFail('Неверный email или пароль.')");
  // `it's a\b` doubles to `it's a\\b`, then the apostrophe gains a backslash: `it\'s a\\b`.
  EXPECT_EQ(fail_script(R"(it's a\b)"), R"(window.norvFail('it\'s a\\b'))");
  // A backslash before an apostrophe must not end up escaping the escape.
  EXPECT_EQ(fail_script(R"(\')"), R"(window.norvFail('\\\''))");
  EXPECT_EQ(fail_script(""), "window.norvFail('')");
}

// --- the page in a real web view ---

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  // Each round drains all ready GLib events, then sleeps 2 ms. The result is false once the
  // deadline passes with `done` still false.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // FALSE makes the iteration non-blocking, so this inner loop stops as soon as no source is
    // ready.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

void pump_for(std::chrono::milliseconds d) {
  auto end = std::chrono::steady_clock::now() + d;
  // The extra second keeps pump_until's own timeout from firing before the wait is over.
  pump_until([&] { return std::chrono::steady_clock::now() > end; }, d + 1s);
}

// One private X server and one event loop per test process.
void ensure_gui() {
  // Function-local statics are built on the first call and kept for the whole process, so every
  // test shares one display and one loop.
  static norv::testing::VirtualDisplay display;
  static gui::EventLoop loop;
}

class LoginPage : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_gui();
    window_ = std::make_unique<gui::Window>(
        gui::WindowSettings{WINDOW_TITLE, WINDOW_WIDTH, WINDOW_HEIGHT, false});
    view_ = std::make_unique<gui::WebView>(*window_, login_page(), "ipc",
                                           [this](const std::string& m) { messages_.push_back(m); });
    // Every later script needs the page's elements, so setup waits for the load.
    ASSERT_TRUE(pump_until([&] { return view_->loaded(); }));
  }

  std::string eval(const std::string& script) {
    std::optional<std::string> result;
    bool done = false;
    view_->evaluate(script, [&](std::optional<std::string> r) {
      result = std::move(r);
      done = true;
    });
    EXPECT_TRUE(pump_until([&] { return done; })) << script;
    return result.value_or("<none>");
  }

  void fill(const std::string& email, const std::string& password) {
    eval("document.getElementById('email').value=" + js(email) +
         ";document.getElementById('pass').value=" + js(password) + ";1");
  }
  // Quotes in one pass, escaping apostrophes and backslashes alike. For example, `a'b` becomes
  // `'a\'b'`.
  static std::string js(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
      if (c == '\'' || c == '\\') out += '\\';
      out += c;
    }
    return out + "'";
  }
  std::string error_text() { return eval("document.getElementById('er').textContent"); }
  std::string button() {
    // Returns state and label in one string, such as "enabled:Войти".
    return eval("var g=document.getElementById('go');(g.disabled?'disabled:':'enabled:')+g.textContent");
  }

  std::unique_ptr<gui::Window> window_;
  std::unique_ptr<gui::WebView> view_;
  std::vector<std::string> messages_;
};

TEST_F(LoginPage, WindowIsFixedAt400By540) {
  auto* w = GTK_WINDOW(window_->native());
  EXPECT_FALSE(gtk_window_get_resizable(w));
  EXPECT_STREQ(gtk_window_get_title(w), "Вход — Norv Drive");
  // The size is polled, because the window can reach 400 by 540 only after pending events are
  // handled.
  ASSERT_TRUE(pump_until([&] {
    int width = 0, height = 0;
    gtk_window_get_size(w, &width, &height);
    return width == 400 && height == 540;
  }));
}

TEST_F(LoginPage, SubmitPostsTrimmedEmailAndExactPasswordAndTurnsBusy) {
  EXPECT_EQ(button(), "enabled:Войти");
  fill("  ivan@example.ru \t", " pa ss ");
  eval("document.getElementById('go').click();1");
  ASSERT_TRUE(pump_until([&] { return !messages_.empty(); }));
  EXPECT_EQ(messages_[0], R"({"email":"ivan@example.ru","password":" pa ss "})");
  // The busy state stays until a failure result comes back; nothing here sends one.
  EXPECT_EQ(button(), "disabled:Вход…");
  EXPECT_EQ(error_text(), "");
}

TEST_F(LoginPage, EmptyFieldsShowHintAndPostNothing) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "secret"}, {"   ", "secret"}, {"ivan@example.ru", ""}};
  for (const auto& [email, password] : cases) {
    // Clearing first keeps a hint left by the previous case from passing this one.
    eval("document.getElementById('er').textContent='';1");
    fill(email, password);
    eval("document.getElementById('go').click();1");
    EXPECT_EQ(error_text(), "Введите email и пароль.") << "[" << email << "]";
    EXPECT_EQ(button(), "enabled:Войти");
  }
  // Waits so that a late message, had one been posted, would be recorded before the check.
  pump_for(100ms);
  EXPECT_TRUE(messages_.empty());
}

TEST_F(LoginPage, EnterSubmitsFromEitherFieldEvenWhileBusy) {
  fill("ivan@example.ru", "pw");
  const std::string enter =
      "var ev=new KeyboardEvent('keydown',{key:'Enter',cancelable:true});"
      "document.getElementById('%s').dispatchEvent(ev);String(ev.defaultPrevented)";
  auto press = [&](const char* id) {
    std::string s = enter;
    s.replace(s.find("%s"), 2, id);
    return eval(s);
  };
  // "true" means the page called preventDefault on Enter.
  EXPECT_EQ(press("pass"), "true");
  EXPECT_EQ(button(), "disabled:Вход…");
  // Enter on the other field posts again although the button is disabled, giving two messages.
  EXPECT_EQ(press("email"), "true");
  ASSERT_TRUE(pump_until([&] { return messages_.size() == 2; }));
}

TEST_F(LoginPage, EmailFieldTakesFocusAfterLoad) {
  ASSERT_TRUE(pump_until([&] { return eval("document.activeElement.id") == "email"; }, 3s));
}

TEST_F(LoginPage, IpcObjectIsFrozenAndReadOnly) {
  EXPECT_EQ(eval("String(Object.isFrozen(window.ipc))"), "true");
  // The assignments are swallowed, whether or not strict mode makes them throw.
  eval("try{window.ipc=null}catch(e){};try{window.ipc.postMessage=null}catch(e){};1");
  EXPECT_EQ(eval("typeof window.ipc.postMessage"), "function");
  eval("window.ipc.postMessage('hello');1");
  ASSERT_TRUE(pump_until([&] { return !messages_.empty(); }));
  EXPECT_EQ(messages_[0], "hello");
}

TEST_F(LoginPage, NavigationAwayIsRefused) {
  // Three ways out are tried: changing the location, clicking a link and opening a window.
  eval("location.href='data:text/html,<p id=other>other</p>';1");
  eval("var a=document.createElement('a');a.href='https://example.invalid/';"
       "document.body.appendChild(a);a.click();1");
  eval("window.open('https://example.invalid/popup');1");
  pump_for(500ms);
  // The view still reports about:blank, and the next line finds the original button.
  EXPECT_EQ(view_->uri(), "about:blank");
  EXPECT_EQ(eval("document.getElementById('go').textContent"), "Войти");
  // The page still talks to the native side.
  eval("window.ipc.postMessage('still here');1");
  ASSERT_TRUE(pump_until([&] { return !messages_.empty(); }));
  EXPECT_EQ(messages_.back(), "still here");
}

TEST_F(LoginPage, MessagesThatBypassTheTopFrameChannelAreDropped) {
  // The result of this script is not checked; it only puts a child frame in the page.
  eval("var f=document.createElement('iframe');document.body.appendChild(f);"
       "var w=f.contentWindow;String(typeof w.ipc)+':'+String(!!(w.webkit&&w.webkit.messageHandlers.ipc))");
  eval("try{document.querySelector('iframe').contentWindow.webkit.messageHandlers.ipc.postMessage('from frame')}catch(e){};1");
  // Posting straight to the handler, from the frame or the top page, skips the `ipc` object.
  eval("window.webkit.messageHandlers.ipc.postMessage('raw');1");
  eval("window.ipc.postMessage('через канал');1");
  ASSERT_TRUE(pump_until([&] { return !messages_.empty(); }));
  // Keeps pumping after the first message, so dropped messages that came late would still show up.
  pump_for(200ms);
  EXPECT_EQ(messages_, std::vector<std::string>{"через канал"});
}

// --- the flow: page messages, workers, results ---

struct Deliveries {
  std::mutex mutex;
  std::vector<LoginResult> results;
  void add(LoginResult r) {
    std::lock_guard lock(mutex);
    results.push_back(std::move(r));
  }
  size_t size() {
    std::lock_guard lock(mutex);
    return results.size();
  }
  LoginResult at(size_t i) {
    std::lock_guard lock(mutex);
    // Returns a copy under the lock, so the result stays valid after later pushes grow the vector.
    return results.at(i);
  }
};

TEST_F(LoginPage, FailedLoginShowsFixedTextAndReenablesButton) {
  Deliveries deliveries;
  std::mutex calls_mutex;
  std::vector<std::pair<std::string, std::string>> calls;
  LoginFlow flow(
      *view_,
      [&](const std::string& email, const std::string& password) {
        std::lock_guard lock(calls_mutex);
        calls.emplace_back(email, password);
        // Any exception becomes the fixed failure text, so this one's message never reaches the
        // page.
        throw std::runtime_error("401 Unauthorized");
      },
      [&](LoginResult r) { deliveries.add(std::move(r)); });

  fill("ivan@example.ru", "wrong");
  eval("document.getElementById('go').click();1");
  ASSERT_TRUE(pump_until([&] { return !messages_.empty(); }));
  // The fixture's view only records messages, so the test hands them to the flow itself.
  flow.on_message(messages_[0]);
  ASSERT_TRUE(pump_until([&] { return deliveries.size() == 1; }));
  EXPECT_EQ(deliveries.at(0).kind, LoginResult::Kind::Failed);
  // A failure gives no exit code and queues the script that updates the page.
  EXPECT_EQ(flow.on_result(deliveries.at(0)), std::nullopt);
  ASSERT_TRUE(pump_until([&] { return error_text() == "Неверный email или пароль."; }));
  EXPECT_EQ(button(), "enabled:Войти");

  // A message without usable members still makes an attempt, with empty texts.
  flow.on_message("[1,2]");
  ASSERT_TRUE(pump_until([&] { return deliveries.size() == 2; }));
  // Held to the end of the test, because workers wrote `calls` under the same lock.
  std::lock_guard lock(calls_mutex);
  EXPECT_EQ(calls, (std::vector<std::pair<std::string, std::string>>{{"ivan@example.ru", "wrong"}, {"", ""}}));
}

TEST_F(LoginPage, FailureTextsAreShownVerbatimAndEmptyMeansTheFixedText) {
  Deliveries unused;
  LoginFlow flow(*view_, [](const std::string&, const std::string&) {}, [&](LoginResult r) { unused.add(r); });
  // error_text reads textContent, so the markup coming back intact shows it was inserted as text,
  // not parsed as HTML.
  const std::string tricky = R"(it's \n a "test" <b>x</b> \')";
  flow.on_result(LoginResult::failed(tricky));
  ASSERT_TRUE(pump_until([&] { return error_text() == tricky; })) << error_text();
  // An empty failure text makes the page show its own fixed message.
  flow.on_result(LoginResult::failed(""));
  ASSERT_TRUE(pump_until([&] { return error_text() == "Неверный email или пароль."; }));
  // A success returns 0 before any script is run on the page.
  EXPECT_EQ(flow.on_result(LoginResult::success()), 0);
}

TEST_F(LoginPage, EachMessageRunsItsOwnWorkerAndResultsArriveAsTheyFinish) {
  Deliveries deliveries;
  std::atomic<int> started{0};
  std::atomic<bool> release_first{false};
  LoginFlow flow(
      *view_,
      [&](const std::string& email, const std::string&) {
        ++started;
        if (email == "slow") {
          while (!release_first) std::this_thread::sleep_for(1ms);
          return;  // succeeds, later
        }
        throw std::runtime_error("refused");
      },
      [&](LoginResult r) { deliveries.add(std::move(r)); });
  flow.on_message(R"({"email":"slow","password":"p"})");
  flow.on_message(R"({"email":"fast","password":"p"})");
  // The fast attempt's result arrives while the slow one is still blocked: it did not wait for
  // the first. The slow worker may be scheduled only after that, so its start is awaited.
  ASSERT_TRUE(pump_until([&] { return deliveries.size() == 1; }));
  EXPECT_EQ(deliveries.at(0).kind, LoginResult::Kind::Failed);
  ASSERT_TRUE(pump_until([&] { return started.load() == 2; }));
  // The slow worker has started but is still blocked, so only the fast result is in.
  EXPECT_EQ(deliveries.size(), 1u);
  release_first = true;
  ASSERT_TRUE(pump_until([&] { return deliveries.size() == 2; }));
  EXPECT_EQ(deliveries.at(1).kind, LoginResult::Kind::Success);
}

TEST(LoginPageEarly, FailureBeforeLoadIsShownOnceLoaded) {
  ensure_gui();
  gui::Window window({WINDOW_TITLE, WINDOW_WIDTH, WINDOW_HEIGHT, false});
  gui::WebView view(window, login_page(), "ipc", [](const std::string&) {});
  LoginFlow flow(view, [](const std::string&, const std::string&) {}, [](LoginResult) {});
  // Without this, the test would not show that a script run before loading still takes effect.
  ASSERT_FALSE(view.loaded());
  flow.on_result(LoginResult::failed("рано"));
  std::optional<std::string> text;
  ASSERT_TRUE(pump_until([&] {
    if (!view.loaded()) return false;
    bool done = false;
    view.evaluate("document.getElementById('er').textContent", [&](std::optional<std::string> r) {
      text = r;
      done = true;
    });
    // The inner pump waits for one evaluation; the outer one retries until the text appears.
    pump_until([&] { return done; }, 5s);
    return text == "рано";
  }));
}

}  // namespace
}  // namespace norv::login_gui
