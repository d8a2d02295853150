// Private keys sealed at rest: AES-256-GCM under a wrapping key that is kept elsewhere (the Secret Service).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessaly::security::sealed {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kWrappingKeySize = 32;

// True when `pem` is a sealed key ("-----BEGIN TESSALY SEALED PRIVATE KEY-----").
bool isSealed(std::string_view pem);

// Seals `secret` (a DER private key) for the application tag `tag` under `wrappingKey`, naming the
// wrapping key `wrappingKeyId` (printable ASCII, at most 64 characters) so that it can be found again.
std::optional<std::string> seal(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> wrappingKey,
                                std::string_view wrappingKeyId, std::span<const std::uint8_t> tag);

// The name of the wrapping key of a sealed key; nothing when `pem` is not one.
std::optional<std::string> wrappingKeyIdOf(std::string_view pem);

// The secret again; nothing when `pem` is malformed, was sealed for another tag or under another key, or
// was altered.
std::optional<Bytes> unseal(std::string_view pem, std::span<const std::uint8_t> wrappingKey,
                            std::span<const std::uint8_t> tag);

}  // namespace tessaly::security::sealed
