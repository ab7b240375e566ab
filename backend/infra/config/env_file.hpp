// The line editor of the `.env` file: the only writer of its lines. Each edit rewrites the
// whole file atomically with owner-only permissions; values are written as they are.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velmora::env_file {

// A value that would break the line format (CR, LF or NUL).
struct EnvValueError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// Throws EnvValueError naming the key when the value contains CR, LF or NUL.
void check_value(std::string_view key, std::string_view value);

// `.env` in the working folder (the data folder).
const std::filesystem::path& default_file();

// Replaces the first line that begins with key + "=" or key + " =" by key=value, or appends
// that line; a missing file is created with it. Throws EnvValueError at once; the edit itself
// runs off the event loop, in order with the file's other changes (infra/config/state_files).
[[nodiscard]] boost::asio::awaitable<void> update_env_file(
    std::string_view key, std::string_view value, const std::filesystem::path& file = default_file());
// Drops every line that begins with key + "=" or key + " ="; a missing file stays missing.
[[nodiscard]] boost::asio::awaitable<void> remove_env_key(
    std::string_view key, const std::filesystem::path& file = default_file());

}  // namespace velmora::env_file
