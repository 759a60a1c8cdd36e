/*
 * Resolves the words after `connect` to a country code. Names and codes are lower-cased before
 * they are compared, but the query is not, so it must come from location_query.
 */
#include "location_match.hpp"

#include "text.hpp"

namespace tindrell::cli {
namespace {

const Country *find_country(const std::vector<Country> &countries, const std::string &query) {
  // A blank query would otherwise be a prefix of every name and pick the
  // only country of a one-entry list without the user naming it.
  if (query.empty()) return nullptr;
  // Exact matches get a full pass first: "niger" finds Niger even if Nigeria, which shares the
  // prefix, is listed before it.
  for (const Country &c : countries)
    if (lower_case(c.code) == query || lower_case(c.name) == query) return &c;
  const Country *found = nullptr;
  for (const Country &c : countries) {
    if (lower_case(c.name).starts_with(query)) {
      // A second hit makes the prefix ambiguous: "austr" with both Austria and Australia listed
      // matches neither.
      if (found) return nullptr;
      found = &c;
    }
  }
  return found;
}

} // namespace

std::string location_query(const std::vector<std::string> &words) {
  std::string joined;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += words[i];
  }
  return lower_case(trim(joined));
}

CliResult<std::string> match_location(const std::vector<Country> &countries, const std::string &query) {
  const Country *match = find_country(countries, query);
  if (!match) {
    if (countries.empty())
      return usage_error("no location matches " + quoted(query) + ": no locations are available on this account");
    std::string available;
    for (const Country &c : countries) {
      if (!available.empty()) available += ", ";
      available += c.name + " (" + c.code + ")";
    }
    return usage_error("no location matches " + quoted(query) + ". Available: " + available);
  }
  // The name was understood, so this is a failure and not bad usage.
  if (!match->online) return failed(match->name + " is offline right now.");
  return match->code;
}

} // namespace tindrell::cli
