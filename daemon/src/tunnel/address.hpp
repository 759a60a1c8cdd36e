// The address checks live in common, where the client's unblock uses them too.
#pragma once

#include "tindrell/ip_literal.hpp"

namespace tindrell::tunnel {

using tindrell::ipv4_literal;
using tindrell::ipv6_literal;
using tindrell::is_ip_literal;

} // namespace tindrell::tunnel
