// ULIDs: 26 characters of Crockford's Base32, a 48-bit Unix time in milliseconds followed by
// 80 random bits from the operating system's cryptographic generator.
#pragma once
#include <cstdint>
#include <string>

namespace velmora {

std::string generate_ulid();
// The same with a given time (milliseconds since the epoch); for tests and ordering checks.
std::string generate_ulid_at(std::uint64_t unix_ms);

}  // namespace velmora
