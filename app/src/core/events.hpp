// The values that cross the app's threads: jobs for the workers, events for
// the main thread, and what the event loop itself reports.
#pragma once

#include <string>
#include <variant>

#include "tindrell/json.hpp"
#include "tindrell/messages.hpp"
#include "update/update_info.hpp"

namespace tindrell::app {

struct Job {
  struct Daemon {
    Request request;
    bool operator==(const Daemon &) const = default;
  };
  struct LoginPrompt {
    bool operator==(const LoginPrompt &) const = default;
  };
  struct Install {
    bool operator==(const Install &) const = default;
  };
  struct RestartService {
    bool operator==(const RestartService &) const = default;
  };
  struct RestoreInternet {
    bool operator==(const RestoreInternet &) const = default;
  };
  struct Update {
    UpdateInfo info;
    bool operator==(const Update &) const = default;
  };
  struct Uninstall {
    bool operator==(const Uninstall &) const = default;
  };
  struct Logout {
    bool operator==(const Logout &) const = default;
  };
  std::variant<Daemon, LoginPrompt, Install, RestartService, RestoreInternet, Update, Uninstall, Logout> value;

  Job() = default;
  template <class V> Job(V v) : value(std::move(v)) {}
  template <class V> const V *get() const { return std::get_if<V>(&value); }
  bool operator==(const Job &) const = default;
};

// The service's status, or the text of what went wrong.
using StatusOutcome = std::variant<Status, std::string>;

struct StatusUpdate {
  StatusOutcome outcome;
  bool user_initiated = false; // the request answered was a connect or a disconnect
  // The outcome's text is an answer of the service that could not be read: it
  // runs, but does not speak the control protocol.
  bool unreadable = false;
  bool operator==(const StatusUpdate &) const = default;
};

struct AppEvent {
  struct Menu {
    std::string id;
    bool operator==(const Menu &) const = default;
  };
  struct UpdateFound {
    UpdateInfo info;
    bool operator==(const UpdateFound &) const = default;
  };
  struct Notice {
    std::string text;
    bool operator==(const Notice &) const = default;
  };
  struct Page {
    json::Value value;
  };
  std::variant<Menu, StatusUpdate, UpdateFound, Notice, Page> value;

  AppEvent() = default;
  template <class V> AppEvent(V v) : value(std::move(v)) {}
  template <class V> const V *get() const { return std::get_if<V>(&value); }
};

// What the event loop hands to the handler: its own events and the app's.
struct LoopEvent {
  struct Init {};
  struct CloseRequested {}; // the window's close button, or the menu bar's close-window entry
  struct Reopen {};         // the app was opened again while it runs
  std::variant<Init, CloseRequested, Reopen, AppEvent> value;

  template <class V> LoopEvent(V v) : value(std::move(v)) {}
};

// The loop waits for the next event unless the handler asks it to exit.
struct ControlFlow {
  bool exit = false;
  int exit_status = 0;
  void wait() { exit = false; }
  void exit_with(int status) {
    exit = true;
    exit_status = status;
  }
};

} // namespace tindrell::app
