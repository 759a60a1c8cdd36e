/*
 * Keeps the list of packet filter references in the store in step with those taken and given back.
 */
#include "main/pf_tokens.hpp"

#include <algorithm>
#include <utility>

#include "main/state_file.hpp"

namespace tindrell::daemon {

void record_pf_token(DaemonState &state, const std::string &token) {
  auto &tokens = state.store.pf_tokens;
  // A token already on record needs no second save.
  if (std::find(tokens.begin(), tokens.end(), token) != tokens.end()) return;
  tokens.push_back(token);
  save_store(state);
}

void forget_pf_token(Store &store, const std::string &token) { std::erase(store.pf_tokens, token); }

// Both callbacks refer to `state`, so the ledger must not outlive it.
tunnel::PfTokenLedger pf_token_ledger(DaemonState &state) {
  return {
      .taken = [&state](const std::string &token) { record_pf_token(state, token); },
      .released = [&state](const std::string &token) { forget_pf_token(state.store, token); },
  };
}

void release_recorded_pf_tokens(Store &store, ProgramRunner &runner) {
  // The record is emptied before the first release, and nothing is saved here.
  for (const std::string &token : std::exchange(store.pf_tokens, {}))
    tunnel::release_pf_token(runner, token);
}

} // namespace tindrell::daemon
