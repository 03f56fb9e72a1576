#pragma once
// The game maker's signature on an update package: Ed25519 over the package's SHA-512 digest,
// so that the package can stream to disk while it is hashed.
#include <array>
#include <cstdint>
#include <string>

namespace qv::update {

using Sha512Digest = std::array<uint8_t, 64>;

/// Largest signature file accepted, in bytes.
inline constexpr size_t kMaxSignatureBytes = 1024;

/// True when `signatureBase64` (Base64 of 64 bytes; blanks and line breaks around it are
/// ignored) is the Ed25519 signature of `digest` by `publicKeyBase64` (Base64 of the 32 raw
/// key bytes). A malformed key or signature is false. Neither is ever logged.
bool VerifyDigestSignature(const std::string& publicKeyBase64, const std::string& signatureBase64,
                           const Sha512Digest& digest);

/// True when the text is Base64 of exactly 32 bytes (a usable public key).
bool IsPublicKey(const std::string& publicKeyBase64);

}  // namespace qv::update
