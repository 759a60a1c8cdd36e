/*
 * Runs pfctl to give back one pf enable reference by its token. The outcome is dropped, so callers
 * cannot tell whether it worked.
 */
#include "tindrell/pf_release.hpp"

#include <algorithm>
#include <string>

namespace tindrell {

void release_pf_reference(ProgramRunner &runner, std::string_view token,
                          std::optional<std::chrono::milliseconds> limit) {
  // Only ASCII digits go on; an empty token or one like "-d" returns before anything is run.
  if (token.empty() || !std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; })) return;
  ProgramSpec spec;
  spec.program = "pfctl";
  spec.args = {"-X", std::string(token)};
  spec.input = ProgramInput::Inherit{};
  spec.out = spec.err = ProgramOutput::discard;
  spec.time_limit = limit;
  (void)runner.run(spec);
}

} // namespace tindrell
