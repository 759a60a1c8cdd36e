/*
 * Puts OpenSSL's cleanse behind the one wipe that the secret types share.
 */
#include "crypto/secret.hpp"

#include <openssl/crypto.h>

namespace tindrell::crypto {

void secure_zero(void *data, std::size_t size) { OPENSSL_cleanse(data, size); }

} // namespace tindrell::crypto
