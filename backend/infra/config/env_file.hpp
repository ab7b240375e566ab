// The line editor of the `.env` file: the only writer of its lines. Each edit rewrites the
// whole file atomically with owner-only permissions; values are written as they are.
#pragma once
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

// Replaces the first line that begins with key + "=" or key + " =" by key=value, or appends
// that line; a missing file is created with it.
void update_env_file(const std::string& key, const std::string& value,
                     const std::filesystem::path& file = ".env");
// Drops every line that begins with key + "=" or key + " ="; a missing file stays missing.
void remove_env_key(const std::string& key, const std::filesystem::path& file = ".env");

}  // namespace velmora::env_file
