// The state file: where it lives, how it is read, and how it is saved so that
// a crash leaves either the old or the new record, never a partial one.
#pragma once

#include <string>
#include <string_view>

#include "main/state.hpp"
#include "tindrell/result.hpp"
#include "tunnel/save.hpp"

namespace tindrell::daemon {

// $TINDRELL_STATE_DIR when set and valid UTF-8, else the default. Read on
// every call.
std::string state_dir();
// The directory joined with the state file's name.
std::string state_path(std::string_view dir);
std::string state_path();

// The pretty form written to disk: two-space indent, all 15 keys, nulls
// written, no final line feed.
std::string encode_store(const Store &store);
// Any failure gives the error text; the caller decides what that means.
Result<Store> decode_store(std::string_view text);

struct LoadedStore {
  Store store;
  // A file was there but could not be read or parsed.
  bool unreadable = false;
};

// The stored record, or the defaults when the file is missing or unreadable.
LoadedStore load_store(std::string_view dir);
Store read_store();

// The state the service starts with: the loaded record, the stored relay list
// as the one in memory, the kill switch with the references on record, and
// the mark that keeps an unreadable file.
DaemonState initial_state(LoadedStore loaded);

// Writes the record under `dir` (created with mode 0700): state.json.tmp is
// written, flushed to the disk and renamed over state.json. With
// `keep_unreadable` the file being replaced is first kept as
// state.json.bad. Gives the system's error text of the step that failed.
Result<void> write_store(std::string_view dir, const Store &store, bool keep_unreadable);

// Saves `state.store`, with the kill switch's record, under `dir` (default:
// `state_dir()`). A failure is
// reported as "store: {}" on standard error and changes nothing in memory;
// the result tells the caller whether the record is on disk.
bool save_store(DaemonState &state, std::string_view dir);
bool save_store(DaemonState &state);

// `save_store` for the owners of what the service changes on the machine: a
// reference the kill switch takes or gives back is in the state file before
// anything else happens, and so are the DNS servers a full tunnel replaces,
// which it would otherwise never put back, its next tunnel taking its own
// servers for the machine's. The save's error behind "store: " when the file
// could not be written.
tunnel::Save store_saver(DaemonState &state);

} // namespace tindrell::daemon
