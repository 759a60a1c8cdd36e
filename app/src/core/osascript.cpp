/*
 * Builds AppleScript source from plain text and runs it through the program runner. Each script
 * builder escapes its own arguments, so callers pass raw text. confirm_dialog and show_alert hold
 * their thread until osascript ends; ThreadNotifier moves that wait to detached threads.
 */
#include "core/osascript.hpp"

#include "core/text.hpp"
#include "tindrell/product.hpp"
#include "tindrell/thread.hpp"
#include "tindrell/utf8.hpp"

namespace tindrell::app {

std::optional<std::string> run_osascript(ProgramRunner &runner, const std::string &script) {
  auto result = runner.run(ProgramSpec{"osascript", {"-e", script}});
  if (!result || !result->succeeded()) return std::nullopt;
  return std::string(trim_white_space(lossy_utf8(result->out)));
}

std::string applescript_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Each backslash or quote gets one backslash before it, so the three characters a"b become the
  // four a\"b.
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Cancel is the default button, so pressing Return does not confirm.
std::string confirmation_script(std::string_view message, std::string_view button) {
  return "button returned of (display dialog \"" + applescript_escape(message) + "\" with title \"" +
         std::string(BRAND) + "\" buttons {\"Cancel\", \"" + applescript_escape(button) +
         "\"} default button \"Cancel\")";
}

std::string alert_script(std::string_view text) {
  return "display alert \"" + std::string(BRAND) + "\" message \"" + applescript_escape(text) + "\" as warning";
}

std::string notification_script(std::string_view text) {
  return "display notification \"" + applescript_escape(text) + "\" with title \"" + std::string(BRAND) + "\"";
}

bool confirm_dialog(ProgramRunner &runner, std::string_view message, std::string_view button) {
  auto answer = run_osascript(runner, confirmation_script(message, button));
  // The answer was trimmed, so a label with white space at either end would never match.
  return answer && *answer == button;
}

void show_alert(ProgramRunner &runner, std::string_view text) { (void)run_osascript(runner, alert_script(text)); }

void show_notification(ProgramRunner &runner, std::string text) {
  (void)run_osascript(runner, notification_script(text));
}

void alert_thread_body(ProgramRunner &runner, std::string text) { show_alert(runner, text); }

void ThreadNotifier::notify(std::string text) {
  // The thread captures the runner itself, not this, so it does not depend on the notifier's
  // lifetime, and it owns its text.
  Thread([&runner = runner_, text = std::move(text)]() mutable {
    show_notification(runner, std::move(text));
  }).detach();
}

void ThreadNotifier::alert(std::string text) {
  Thread([&runner = runner_, text = std::move(text)]() mutable {
    alert_thread_body(runner, std::move(text));
  }).detach();
}

} // namespace tindrell::app
