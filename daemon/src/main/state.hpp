// The service's state: the stored record, the runtime fields beside it, the
// one lock that guards them all, and the cancel flag that stands outside it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "api/records.hpp"
#include "main/clock.hpp"
#include "tindrell/messages.hpp"
#include "tindrell/result.hpp"
#include "tunnel/dns_override.hpp"
#include "tunnel/kill_switch.hpp"
#include "tunnel/live_tunnel.hpp"

namespace tindrell::daemon {

struct DeviceKey {
  std::string id;
  std::string private_key; // 64 lower-case hex digits
  std::string ipv4;
  std::string ipv6;
  std::uint64_t rotated_at = 0; // Unix seconds of the last key change
  // A new key saved before the control plane is told of it.
  std::optional<std::string> pending_private_key;
  bool operator==(const DeviceKey &) const = default;
  // The record is copied on every connect and rotation: each copy wipes its
  // keys when it goes, so no freed block still holds one.
  ~DeviceKey();
};

// What survives a restart, in the order of the keys in the state file. The
// defaults are the record used when there is no readable file.
struct Store {
  std::optional<std::string> account_number;
  std::optional<DeviceKey> device;
  std::optional<std::string> country; // none: the fastest relay
  bool kill_switch = true;
  bool local_network = false;
  bool block_ads = false;
  bool should_connect = false;
  std::optional<std::uint64_t> account_expires;
  std::optional<bool> account_active;
  // The machine's own DNS servers while a tunnel's replace them; the file
  // keeps its backup under `dns_backup`, for a restart to put back.
  tunnel::DnsOverride dns;
  bool protected_ = false; // the key is `protected` in the file
  // The file's copy of the kill switch's record: every packet-filter enable
  // reference taken and not yet given back, oldest first. The kill switch
  // owns the list; it is read from here at start-up and written here on
  // each save, and is otherwise empty in memory. The file keeps the newest
  // under `pf_token` too, where older readers look.
  std::vector<std::string> pf_tokens;
  // The file's copy of the kill switch's intent: a reference was being taken
  // and its token is not on record yet. Read at start-up, written on each
  // save, otherwise false in memory.
  bool pf_enabling = false;
  std::optional<api::Relays> relays;
  bool operator==(const Store &) const = default;
};

inline Store default_store() { return Store{}; }

// Which running tunnel something was read from or asked for: a result that
// comes back after the tunnel was replaced belongs to no tunnel there is.
struct TunnelIdentity {
  const void *engine = nullptr; // the engine object, none without one
  std::string name;
  std::chrono::steady_clock::time_point up_since{};
  bool operator==(const TunnelIdentity &) const = default;
};
TunnelIdentity tunnel_identity(const tunnel::LiveTunnel &live);

// The engine's counters as last read, outside the lock, from `tunnel`.
struct EngineReading {
  TunnelIdentity tunnel;
  tunnel::EngineStats stats;
  std::chrono::steady_clock::time_point taken{};
};

class StatusBoard;
class SharedState;

// The whole in-memory state, one per process. The control-plane client
// (`api`) and the running tunnel (`live_tunnel`) join it with the code that
// defines them.
struct DaemonState {
  Store store;
  std::vector<Country> countries;
  // The anchor's rules and the packet filter's enable reference.
  tunnel::KillSwitch kill_switch;
  std::optional<api::Relays> relay_list;
  std::optional<Account> cached_account;
  Tunnel tunnel;                                // Disconnected at start-up
  std::map<std::string, std::uint32_t> latency; // relay host to milliseconds
  // Waits of the supervisor, on the monotonic clock: a wall clock set back
  // must not hold a reconnect, a rotation or the post-quantum retry back.
  WaitUntil next_attempt_at;
  WaitUntil rekey_retry_after;
  WaitUntil pq_retry_after;
  std::uint32_t failures = 0;
  // Engines in a row that died soon after their tunnel came up: each such
  // tunnel counts as a failed attempt, though its connect succeeded.
  std::uint32_t engine_deaths = 0;
  bool refresh_failed = false;
  // The tunnel was built from the held relay list, the block letting only
  // the relays through: the list is fetched through the tunnel at once.
  bool refresh_owed = false;
  // Names of the held list's relays that failed behind the block since the
  // list was last fetched: relays are withdrawn and re-keyed, and a list that
  // cannot be fetched must not send every attempt to the same dead one.
  std::set<std::string> failed_relays;
  // The state file on disk could not be read: it is kept as state.json.bad
  // before the first save replaces it, so a damaged file never silently
  // costs the device key, the account or the saved DNS servers.
  bool keep_unreadable_file = false;
  // The error of the last save when it failed: memory holds changes the
  // file does not, and a restart would lose them. None after a good save.
  std::optional<std::string> unsaved;
  // Built once at start-up; its token cache is guarded by the lock like the
  // rest of the state.
  api::ApiClient api;
  // The running tunnel; dropping it takes it down.
  std::optional<tunnel::LiveTunnel> live_tunnel;
  // What the status shows of the engine: never read with the lock held.
  std::optional<EngineReading> engine_reading;
  // Where the status is published; set by the SharedState that holds this
  // state, none in a state of its own.
  StatusBoard *status_board = nullptr;
  // The lock this state stands behind; none in a state of its own.
  SharedState *shared = nullptr;
  // Counts what the service was asked to be doing: every connect, request
  // that changes the state, and the stop adds one. A connect that let go of
  // the lock while it waited finds out from it whether it still stands.
  std::uint64_t wish = 0;
  // The wishes of the connects waiting without the lock, one entry each. A
  // connect whose wish is the state's still stands: meanwhile the supervisor
  // leaves the tunnel alone, and a setting change rebuilds as if it stood.
  // The others only wait to learn that they were superseded.
  std::multiset<std::uint64_t> connects_away;
};

// A connect that still stands waits without the lock.
bool connect_waiting(const DaemonState &state);

// A new wish (the lock held): every connect waiting without the lock is
// superseded, and its waits see it at once (`wish_moved`). The new wish.
std::uint64_t new_wish(DaemonState &state);
// The same for a request; true when a connect that stood until now waits.
bool supersede_waits(DaemonState &state);
// Without the lock: the wish moved on from `wish`. Always false for a state
// of its own, whose wish no other thread moves.
bool wish_moved(const DaemonState &state, std::uint64_t wish);

// The status as of the last change under the lock, for readers that must not
// wait for it. Its own small mutex is held only to swap or copy the record.
class StatusBoard {
public:
  void publish(Status status);
  void poison();
  // The record, or "poisoned" once a holder of the state lock failed.
  Result<Status> read() const;

private:
  mutable std::mutex mutex_;
  std::shared_ptr<const Status> status_ = std::make_shared<const Status>();
  bool poisoned_ = false;
};

// The state's status on its board now, for a long holder of the lock whose
// change (a connect starting) must be seen before it lets go.
void publish_status(const DaemonState &state);

// `wait` with the state's lock let go, when the state stands behind one and
// the caller holds it; else `wait` alone. False when the lock came back
// poisoned: the state may be half changed.
bool without_lock(DaemonState &state, const std::function<void()> &wait);

// Set by a logout or disconnect before it waits for the lock, so that a
// connect holding the lock stops at its next cancel point.
extern std::atomic<bool> CANCEL_REQUESTED;

// The one mutex around `DaemonState`. A thread that unwinds with an exception
// while holding it poisons it: from then on every lock reports "poisoned",
// since the state may be half changed.
//
// What may wait with it held is in the table: only steps with a time limit of
// their own. Every release publishes the status, so that a status
// never waits for it:
//
// | operation                          | where                  | its result                                         |
// |------------------------------------|------------------------|----------------------------------------------------|
// | status request                     | no lock: the board     | the record published at the last release           |
// | connect, rebuild: bring-up steps   | under the lock         | published at release; Connecting at its start      |
// |   (engine, tools, each bounded)    |                        |                                                    |
// | connect, rebuild: control-plane    | outside, let go by the | applied under the lock while the connect's wish    |
// |   calls, key rotation, resolver,   |   connect; copy of the |   stands; a newer one (any request, another        |
// |   handshake wait, post-quantum     |   client; the tunnel   |   connect, the stop) drops it, untouched, and ends |
// |   exchange                         |   being built held by  |   the waits (the exchange and the handshake wait   |
// |                                    |   the owners           |   within 0.25 s, a control-plane call within about |
// |                                    |                        |   a second), as a disconnect's cancel flag does    |
// | disconnect, login, logout, setting | under the lock         | the answer built before release, then published    |
// | engine counters and handshake age  | outside, copy of name  | stored under the lock if the same tunnel stands    |
// | supervisor's refresh (account,     | outside, copy of the   | applied under the lock if the account is the same; |
// |   relays)                          |   client and account   |   a logout or login meanwhile drops it             |
// | latency sweep                      | outside, own thread    | stored if the relay list is the same               |
// | supervisor's key rotation (token,  | outside, copy of the   | applied under the lock if the account, the device  |
// |   key sent; the key saved as       |   client, account and  |   and its pending key are the same; a logout, a    |
// |   pending under the lock first)    |   device id            |   login or a new device meanwhile drops it         |
// | the rotated key's push into the    | outside, copy of name  | rekey start or reconnect under the lock if the     |
// |   engine                           |                        |   same tunnel stands                               |
// | start-up refresh                   | outside, copy of the   | as the supervisor's refresh; the first connect     |
// |                                    |   client and account   |   only if none was asked for meanwhile             |
// | login's refresh, the device's      | under the lock         | the answer decides what is stored (the account or  |
// |   removal at login and logout      |                        |   none): published at release                      |
//
// While a connect waits without the lock the supervisor leaves the tunnel
// alone, and a setting change rebuilds as it would a standing tunnel.
class SharedState {
public:
  class Guard {
  public:
    Guard(Guard &&) noexcept = default;
    Guard &operator=(Guard &&) = delete;
    ~Guard();
    DaemonState &operator*() const { return owner_->state_; }
    DaemonState *operator->() const { return &owner_->state_; }

  private:
    friend class SharedState;
    Guard(SharedState &owner, std::unique_lock<std::mutex> lock);
    SharedState *owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
  };

  explicit SharedState(DaemonState state);
  SharedState(const SharedState &) = delete;
  SharedState &operator=(const SharedState &) = delete;

  // Blocks until the mutex is free.
  Result<Guard> lock();
  // None when another thread holds the mutex.
  std::optional<Result<Guard>> try_lock();

  // Never waits for the state lock.
  Result<Status> status() const { return board_.read(); }

  // Only from the thread that holds the lock: publishes the status, lets go
  // of the lock while `wait` runs, and takes it back, also when `wait`
  // throws. False when the state came back poisoned.
  bool let_go_during(const std::function<void()> &wait);

  // The state's wish, readable without the lock by the waits it ends.
  std::uint64_t wish() const { return wish_.load(); }
  void set_wish(std::uint64_t wish) { wish_.store(wish); }

private:
  StatusBoard board_; // before `state_`, which points to it
  std::mutex mutex_;
  bool poisoned_ = false; // only read and written with `mutex_` held
  std::atomic<std::uint64_t> wish_{0};
  DaemonState state_;
};

} // namespace tindrell::daemon
