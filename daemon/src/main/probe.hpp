// Latency probes: two echo requests to a relay with `ping`, and the average
// read from its summary line.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "main/services.hpp"
#include "tunnel/commands.hpp"

namespace tindrell::daemon {

// A probe's whole time, its name lookup included: `ping -t 2` bounds only
// the echo requests, and a resolver that does not answer would stretch a
// probe (and the sweep that waits for it) to the resolver's own time-out.
inline constexpr std::chrono::milliseconds PROBE_TIME_LIMIT{3000};

// The arguments after "ping".
std::vector<std::string> probe_arguments(const std::string &host);

// An IP literal or a DNS host name: never something `ping` could take for
// an option.
bool is_probe_host(std::string_view host);

// The average of the first summary line ("round-trip" on macOS, "rtt " on
// Linux) in whole milliseconds, halves away from zero, clamped to 32 bits;
// none when that line cannot be read or the value is not finite.
std::optional<std::uint32_t> parse_probe_output(std::string_view output);

// None when the host is refused, `ping` fails or its output does not read.
std::optional<LatencySample> probe_latency(ProgramRunner &runner, const std::string &host);

} // namespace tindrell::daemon
