// The web view that shows the app's page: the compiled-in page only, with the
// page's message function under the name "ks".
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <string_view>

namespace tindrell::app::gtk {

class GtkPageView {
public:
  // `on_message` gets the text of each message the page posts, on the main thread.
  using MessageHandler = std::function<void(std::string_view body)>;

  GtkPageView(const std::string &html, MessageHandler on_message);
  ~GtkPageView();
  GtkPageView(const GtkPageView &) = delete;
  GtkPageView &operator=(const GtkPageView &) = delete;

  GtkWidget *widget() const { return GTK_WIDGET(view_); }
  // Its result and its failures are ignored.
  void run_script(const std::string &script);

private:
  static void on_script_message(WebKitUserContentManager *, WebKitJavascriptResult *result, gpointer self);
  static gboolean on_decide_policy(WebKitWebView *, WebKitPolicyDecision *decision, WebKitPolicyDecisionType type,
                                   gpointer self);

  WebKitUserContentManager *content_;
  WebKitWebView *view_;
  MessageHandler on_message_;
  bool page_load_pending_ = true;
};

} // namespace tindrell::app::gtk
