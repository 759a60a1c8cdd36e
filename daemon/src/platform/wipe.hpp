// Texts of the configuration protocol carry private keys in hexadecimal; they
// are overwritten before their memory is given back.
#pragma once

#include <string>

namespace tindrell::platform {

inline void wipe(std::string &text) {
  volatile char *p = text.data();
  for (std::size_t i = 0; i < text.size(); ++i)
    p[i] = 0;
  text.clear();
}

} // namespace tindrell::platform
