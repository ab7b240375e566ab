// The remote-access token: one bearer secret per installation, kept in a small JSON file
// ({"token": "..."}, mode 0600) that outlives restarts. The guard reads the file on every check,
// so a rotation or a deletion takes effect at once.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::remote {

// "velmora_rt_" and the unpadded URL-safe Base64 text of 32 random bytes: 54 characters.
inline constexpr std::string_view kTokenPrefix = "velmora_rt_";

std::string generate_token();
// Writes the file whole and atomically, creating missing folders (0700), off the event loop.
[[nodiscard]] boost::asio::awaitable<void> save_token(const std::string& token,
                                                      const std::filesystem::path& path);
// The stored token; none when the file is missing, unreadable, not JSON or has no "token".
std::optional<std::string> load_token(const std::filesystem::path& path);
// Removes the file; a missing file is no error.
[[nodiscard]] boost::asio::awaitable<void> delete_token(const std::filesystem::path& path);
// A new token saved over the old one.
[[nodiscard]] boost::asio::awaitable<std::string> rotate_token(const std::filesystem::path& path);
// Equality in time that does not depend on where the texts differ.
bool validate_token(std::string_view provided, std::string_view expected);

// The first 16 characters followed by "...".
std::string token_preview(std::string_view token);

}  // namespace velmora::remote
