// Which country a connect request names.
#pragma once

#include <string>
#include <vector>

#include "cli_error.hpp"
#include "tindrell/messages.hpp"

namespace tindrell::cli {

// The words joined with single blanks, trimmed and lower-cased.
std::string location_query(const std::vector<std::string> &words);

// The code of the country the query names: an exact code or name first (list
// order), else the one name that starts with the query. No match is a
// `Usage` error listing what is available; an offline match is `Failed`.
CliResult<std::string> match_location(const std::vector<Country> &countries, const std::string &query);

} // namespace tindrell::cli
