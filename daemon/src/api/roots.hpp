// The public web-PKI root authorities the control-plane client trusts, and no
// others: Debian's packaged copy of the Mozilla set, compiled in at build time
// so that neither the machine's certificate store nor local additions to it
// take part.
#pragma once

#include <string_view>

namespace tindrell::api {

// PEM certificates, one after another.
std::string_view public_root_certificates();

} // namespace tindrell::api
