/*
 * Wraps a WebKitGTK view that loads one HTML text and then refuses every other navigation. A user
 * script gives the top frame a frozen window.<channel> object whose postMessage puts a random tag
 * in front of each message before it reaches WebKit's raw message handler. The native side passes
 * on only tagged messages that arrive once the page has loaded. Scripts asked for before that load
 * finishes wait in Impl::pending and are started in order by on_load_changed. The destructor
 * cancels evaluations in flight and disconnects every handler before destroying the widget.
 */
#include "platform/gtk/web_view.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <random>
#include <utility>
#include <vector>

#include "base/error.h"

namespace norv::gui {

namespace {
// The address WebKit gives a page loaded from text without a base address.
constexpr const char* PAGE_URI = "about:blank";

using Done = std::function<void(std::optional<std::string>)>;

// 32 hex digits, each taken from the low four bits of one std::random_device draw, which gives 128
// random bits.
std::string random_tag() {
  std::random_device rd;
  static constexpr char hex[] = "0123456789abcdef";
  std::string tag;
  for (int i = 0; i < 32; ++i) tag += hex[rd() & 15];
  return tag;
}

// Makes a single-quoted JavaScript literal, escaping only backslash and quote: it's becomes
// 'it\'s'.
std::string js_string(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}
}  // namespace

struct WebView::Impl {
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  GCancellable* cancel = nullptr;
  std::string channel;
  // Proves a message came through the channel object of the page's top frame: other frames
  // can reach the raw message handler but not this text.
  std::string tag;
  MessageHandler on_message;
  // Lets exactly one navigation through, the first request for about:blank; it is cleared on use
  // or when a load commits.
  bool own_load_pending = true;
  // Set by the first finished load and never cleared; it gates both message delivery and the
  // pending queue.
  bool loaded = false;
  // Scripts and their callbacks asked for before the load finished, kept in call order.
  std::vector<std::pair<std::string, Done>> pending;

  void start_script(const std::string& script, Done done);
  void flush() {
    auto scripts = std::move(pending);
    pending.clear();
    for (auto& [script, done] : scripts) start_script(script, std::move(done));
  }
};

namespace {

struct Evaluation {
  Done done;
};

void on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes back ownership of the Evaluation that start_script allocated, so it is freed on every
  // return path.
  std::unique_ptr<Evaluation> ev(static_cast<Evaluation*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (error) {
    // A cancellation, which only the destructor causes, calls nothing; any other error hands none
    // to done.
    bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_error_free(error);
    if (!cancelled && ev->done) ev->done(std::nullopt);
    return;
  }
  std::optional<std::string> text;
  // undefined and null count as having no text; other values go through JavaScriptCore's string
  // conversion, so 42 arrives as "42".
  if (value && !jsc_value_is_undefined(value) && !jsc_value_is_null(value)) {
    if (char* s = jsc_value_to_string(value)) {
      text = s;
      g_free(s);
    }
  }
  if (value) g_object_unref(value);
  if (ev->done) ev->done(text);
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* impl = static_cast<WebView::Impl*>(data);
  const char* shown = webkit_web_view_get_uri(impl->view);
  // Drops messages until the page has loaded, and while the view shows any address but the page's
  // own.
  if (!impl->loaded || !shown || std::string(shown) != PAGE_URI) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!value || !jsc_value_is_string(value)) return;
  char* raw = jsc_value_to_string(value);
  std::string text = raw ? raw : "";
  g_free(raw);
  const std::string prefix = impl->tag + ":";
  // Only text starting with the tag and a colon passes, with that prefix removed: with tag T,
  // "T:hi" gives "hi", and a raw post without it is ignored.
  if (text.compare(0, prefix.size(), prefix) != 0) return;
  if (impl->on_message) impl->on_message(text.substr(prefix.size()));
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* impl = static_cast<WebView::Impl*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // Only the first about:blank request made while the view's own load is pending is used;
      // links, script navigations and later loads are all ignored.
      if (impl->own_load_pending && uri && std::string(uri) == PAGE_URI) {
        impl->own_load_pending = false;
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    // Other decisions, such as responses, keep WebKit's default handling.
    default:
      return FALSE;
  }
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* impl = static_cast<WebView::Impl*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) {
    impl->own_load_pending = false;  // from here on nothing may replace the page
  } else if (event == WEBKIT_LOAD_FINISHED && !impl->loaded) {
    // Scripts kept until now call hooks that the page defines, so wait until it has loaded.
    impl->loaded = true;
    impl->flush();
  }
}

}  // namespace

void WebView::Impl::start_script(const std::string& script, Done done) {
  // done travels in a heap Evaluation that on_evaluated frees; the shared cancellable lets the
  // destructor stop every evaluation still in flight.
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, cancel, on_evaluated,
                                      new Evaluation{std::move(done)});
}

WebView::WebView(Window& window, std::string_view html, std::string channel,
                 MessageHandler on_message)
    : impl_(std::make_unique<Impl>()) {
  impl_->channel = std::move(channel);
  impl_->tag = random_tag();
  impl_->on_message = std::move(on_message);

  GtkWidget* widget = webkit_web_view_new();
  if (!widget) throw Error("the web view could not be created");
  impl_->view = WEBKIT_WEB_VIEW(widget);
  impl_->content = webkit_web_view_get_user_content_manager(impl_->view);
  impl_->cancel = g_cancellable_new();

  const std::string name = js_string(impl_->channel);
  // Runs at document start in the top frame only; it keeps the raw handler and the tag in a
  // closure and defines window.<channel> as non-writable and non-configurable, so the page cannot
  // redefine it.
  const std::string source =
      "(function(){var h=window.webkit.messageHandlers[" + name + "];var t=" +
      js_string(impl_->tag) +
      ";Object.defineProperty(window," + name +
      ",{value:Object.freeze({postMessage:function(x){h.postMessage(t+':'+String(x));}}),"
      "writable:false,configurable:false,enumerable:true});})();";
  WebKitUserScript* script = webkit_user_script_new(
      source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      nullptr, nullptr);
  webkit_user_content_manager_add_script(impl_->content, script);
  webkit_user_script_unref(script);

  // The detailed signal name means on_script_message receives only this channel's messages.
  const std::string signal = "script-message-received::" + impl_->channel;
  g_signal_connect(impl_->content, signal.c_str(), G_CALLBACK(on_script_message), impl_.get());
  if (!webkit_user_content_manager_register_script_message_handler(impl_->content,
                                                                   impl_->channel.c_str())) {
    throw Error("the message channel \"" + impl_->channel + "\" could not be registered");
  }
  g_signal_connect(widget, "decide-policy", G_CALLBACK(on_decide_policy), impl_.get());
  g_signal_connect(widget, "load-changed", G_CALLBACK(on_load_changed), impl_.get());

  gtk_container_add(GTK_CONTAINER(window.native()), widget);
  gtk_widget_show(widget);
  const std::string page(html);
  // With no base address the page is shown as about:blank, the one address that on_decide_policy
  // lets through and on_script_message accepts.
  webkit_web_view_load_html(impl_->view, page.c_str(), nullptr);
  gtk_widget_grab_focus(widget);
}

WebView::~WebView() {
  // Cancelling first makes pending evaluations end as cancelled and call no done; after the two
  // disconnects no signal of the manager or the view reaches impl_.
  g_cancellable_cancel(impl_->cancel);
  g_signal_handlers_disconnect_by_data(impl_->content, impl_.get());
  g_signal_handlers_disconnect_by_data(impl_->view, impl_.get());
  gtk_widget_destroy(GTK_WIDGET(impl_->view));
  g_object_unref(impl_->cancel);
}

void WebView::run_script(std::string script) { evaluate(std::move(script), nullptr); }

void WebView::evaluate(std::string script, std::function<void(std::optional<std::string>)> done) {
  // Before the first finished load, each script is kept with its callback and later started by
  // flush in the same order.
  if (!impl_->loaded) {
    impl_->pending.emplace_back(std::move(script), std::move(done));
    return;
  }
  impl_->start_script(script, std::move(done));
}

std::string WebView::uri() const {
  const char* uri = webkit_web_view_get_uri(impl_->view);
  return uri ? uri : "";
}

bool WebView::loaded() const { return impl_->loaded; }

}  // namespace norv::gui
