// Giving back one enable reference of the packet filter. The service gives
// back its own; the client's unblock, run by hand while the service is down,
// gives back those the service left on record. Both must run exactly this.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "tindrell/program_runner.hpp"

namespace tindrell {

// `pfctl -X {token}`, standard input inherited and both outputs discarded;
// a failure changes nothing for the caller and is ignored. Only a token of
// digits is passed on: it may come from the state file, which could have
// been tampered with, and must not pick pfctl's options. With a limit, a
// pfctl still running then is killed (the service bounds every tool).
void release_pf_reference(ProgramRunner &runner, std::string_view token,
                          std::optional<std::chrono::milliseconds> limit = std::nullopt);

} // namespace tindrell
