// Choice of the backend's loopback port.
#pragma once
#include <cstdint>
#include <optional>

namespace velmora::desktop {

// Free when TCP (listening) and UDP can each be bound to it on the unspecified IPv6 and
// IPv4 addresses right now; a host without IPv6 is judged on IPv4 alone.
bool port_is_free(std::uint16_t port);
// Up to 10 random ports of [low, high], then up to 10 system-assigned ones.
std::optional<std::uint16_t> pick_free_port(std::uint16_t low, std::uint16_t high);

}  // namespace velmora::desktop
