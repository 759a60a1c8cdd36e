// Status records the tests share.
#pragma once

#include "tindrell/messages.hpp"

namespace tindrell::cli::testing {

// The order matters, since tests address entries by index and cut the list short. It covers online
// with a latency, online without one, and offline.
inline std::vector<Country> sample_countries() {
  return {
      Country{"se", "Sweden", true, 21},
      Country{"ch", "Switzerland", true, std::nullopt},
      Country{"us", "United States", true, 95},
      Country{"at", "Österreich", false, std::nullopt},
  };
}

// Logged in, connected to a relay in Zürich, with traffic.
inline Status connected_status() {
  Status s;
  s.tunnel = Tunnel::Connected{"ch-zrh-wg-004", "Switzerland", "Zürich"};
  s.account = Account{"4821", 30, true};
  s.countries = sample_countries();
  s.selected_country = "ch";
  s.kill_switch = true;
  // Start time, bytes received, bytes sent. 7322 seconds read as 2 h 02 min.
  s.stats = Stats{1'700'000'000 - 7322, 1'500'000'000, 999'999};
  s.version = "0.7.1";
  s.quantum = true;
  return s;
}

// The tunnel and the selected country keep their defaults: disconnected and automatic.
inline Status logged_in_status() {
  Status s;
  s.account = Account{"4821", 30, true};
  s.countries = sample_countries();
  s.kill_switch = true;
  s.version = "0.7.1";
  return s;
}

} // namespace tindrell::cli::testing
