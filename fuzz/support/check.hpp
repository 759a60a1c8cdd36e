// How a fuzz target reports a broken property: a message on standard error
// and an abort, which libFuzzer records as a crash and saves the input for.
#pragma once

#include <string_view>

namespace tindrell::fuzz {

void check(bool holds, std::string_view property, std::string_view detail = {});

// A reader's failure text ends with " at line {} column {}".
void check_has_position(std::string_view error);

// Nothing but JSON whitespace from `from` to the end.
bool only_blanks_after(std::string_view text, std::size_t from);

} // namespace tindrell::fuzz
