// Addresses that reach command arguments come from the control plane or the
// state file. Only plain IP literals pass, so that such a text can never be
// read by a tool as an option or a host name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tindrell {

// The dotted-decimal form of an IPv4 literal; none for anything else.
std::optional<std::string> ipv4_literal(std::string_view text);
// The text itself when it is an IPv6 literal, also with a "%" zone suffix of
// letters, digits, "." , "_" or "-"; none for anything else.
std::optional<std::string> ipv6_literal(std::string_view text);
// Either of the two.
bool is_ip_literal(std::string_view text);

} // namespace tindrell
