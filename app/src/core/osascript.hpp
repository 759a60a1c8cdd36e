// Dialogs, alerts and notifications, each an AppleScript run by osascript.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/platform.hpp"
#include "tindrell/program_runner.hpp"

namespace tindrell::app {

// Runs `osascript -e script`. None when it cannot start or ends with a
// non-zero status (for a dialog: the user pressed Cancel); otherwise its
// output as UTF-8 with white space trimmed at both ends.
std::optional<std::string> run_osascript(ProgramRunner &runner, const std::string &script);

// Text fit to stand between double quotes in AppleScript.
std::string applescript_escape(std::string_view text);

std::string confirmation_script(std::string_view message, std::string_view button);
std::string alert_script(std::string_view text);
std::string notification_script(std::string_view text);

// True only when the user pressed the button labelled `button`.
bool confirm_dialog(ProgramRunner &runner, std::string_view message, std::string_view button);
// Returns when the alert is dismissed.
void show_alert(ProgramRunner &runner, std::string_view text);
// Bodies of the short-lived threads that show a notification or an alert.
void show_notification(ProgramRunner &runner, std::string text);
void alert_thread_body(ProgramRunner &runner, std::string text);

// Starts one detached thread per notification or alert.
class ThreadNotifier final : public Notifier {
public:
  explicit ThreadNotifier(ProgramRunner &runner) : runner_(runner) {}
  void notify(std::string text) override;
  void alert(std::string text) override;

private:
  ProgramRunner &runner_; // must outlive every thread: the program's own
};

} // namespace tindrell::app
