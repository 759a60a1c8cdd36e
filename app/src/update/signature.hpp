// Ed25519 in its strict form for the update manifest, and the base64 the
// manifest and the compiled-in key are written in.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tindrell::app {

using PublicKey = std::array<unsigned char, 32>;
using Signature = std::array<unsigned char, 64>;

// Standard base64 (RFC 4648 alphabet, "=" padding required, no other
// characters, unused bits zero); none when the text is not exactly that.
std::optional<std::vector<unsigned char>> decode_base64(std::string_view text);

// The key when the text is base64 of 32 bytes that decode to a curve point.
std::optional<PublicKey> decode_public_key(std::string_view base64);

// Pure Ed25519 (no pre-hash, no context), refusing what lax verifiers let
// through: S not below the group order, R that does not decode, R or A of
// small order.
bool verify_manifest_signature(const PublicKey &key, const Signature &signature, std::string_view message);

} // namespace tindrell::app
