#include "platform/gtk/gtk_page_view.hpp"

namespace tindrell::app::gtk {
namespace {

constexpr const char *MESSAGE_HANDLER = "ks";
// The page is loaded from its text; this is the address it gets.
constexpr std::string_view PAGE_URI = "about:blank";

} // namespace

GtkPageView::GtkPageView(const std::string &html, MessageHandler on_message)
    : content_(webkit_user_content_manager_new()), on_message_(std::move(on_message)) {
  // Ephemeral: the page keeps nothing on disk between windows.
  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content_, "is-ephemeral", TRUE, nullptr));
  g_object_ref_sink(view_);

  WebKitSettings *settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

  // The window's background shows through where the page leaves it clear.
  GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(view_, &clear);

  webkit_user_content_manager_register_script_message_handler(content_, MESSAGE_HANDLER);
  g_signal_connect(content_, "script-message-received::ks", G_CALLBACK(on_script_message), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  webkit_web_view_load_html(view_, html.c_str(), nullptr);
}

GtkPageView::~GtkPageView() {
  g_signal_handlers_disconnect_by_data(content_, this);
  g_signal_handlers_disconnect_by_data(view_, this);
  webkit_user_content_manager_unregister_script_message_handler(content_, MESSAGE_HANDLER);
  g_object_unref(view_);
  g_object_unref(content_);
}

void GtkPageView::run_script(const std::string &script) {
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void GtkPageView::on_script_message(WebKitUserContentManager *, WebKitJavascriptResult *result, gpointer self) {
  // The page posts its messages as JSON text; any other value is not a message.
  JSCValue *value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  gchar *text = jsc_value_to_string(value);
  std::string body(text ? text : "");
  g_free(text);
  static_cast<GtkPageView *>(self)->on_message_(body);
}

// The page is the whole interface: the one load of its text is allowed, and
// every other navigation (a link, a form, a reload, a new window) is refused.
gboolean GtkPageView::on_decide_policy(WebKitWebView *, WebKitPolicyDecision *decision, WebKitPolicyDecisionType type,
                                       gpointer self) {
  auto *page = static_cast<GtkPageView *>(self);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && page->page_load_pending_) {
    WebKitNavigationAction *action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const gchar *uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri && std::string_view(uri) == PAGE_URI) {
      page->page_load_pending_ = false;
      webkit_policy_decision_use(decision);
      return TRUE;
    }
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

} // namespace tindrell::app::gtk
