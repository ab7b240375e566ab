/*
 * Rewrites the `.env` file one key at a time. The text is split into lines, the key's lines are
 * replaced or dropped, and the lines are joined back. Every change runs as a state_files edit, so
 * it is ordered with the file's other writes.
 */
#include "infra/config/env_file.hpp"

#include "infra/config/state_files.hpp"

#include <vector>

namespace velmora::env_file {
namespace {

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // A carriage return before each newline is dropped, and a final newline adds no empty line:
  // "A=1\r\nB=2\n" gives A=1 and B=2, and empty text gives no lines.
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

bool names_key(const std::string& line, const std::string& key) {
  // Matching is exact and case-sensitive at the start of the line, so "  KEY=1" or "key=1" is left
  // alone.
  return line.rfind(key + "=", 0) == 0 || line.rfind(key + " =", 0) == 0;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  // The result always ends in a newline, so an empty list yields a file holding just one newline.
  out += '\n';
  return out;
}

}  // namespace

void check_value(std::string_view key, std::string_view value) {
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    throw EnvValueError("Value for " + std::string(key) + " must not contain line breaks or NUL characters");
}

const std::filesystem::path& default_file() {
  static const std::filesystem::path file(".env");
  return file;
}

boost::asio::awaitable<void> update_env_file(std::string_view key_view, std::string_view value_view,
                                      const std::filesystem::path& file) {
  check_value(key_view, value_view);
  // The views are copied into strings the change owns, since the change runs later on a worker
  // thread.
  std::string key(key_view), value(value_view);
  state_files::Change change = [key, value](const std::optional<std::string>& current) {
    std::vector<std::string> lines;
    if (current) lines = split_lines(*current);
    bool replaced = false;
    for (auto& line : lines) {
      if (names_key(line, key)) {
        line = key + "=" + value;
        replaced = true;
        break;
      }
    }
    if (!replaced) lines.push_back(key + "=" + value);
    return std::optional<std::string>(join_lines(lines));
  };
  return state_files::edit(file, std::move(change), {.mode = 0600});
}

boost::asio::awaitable<void> remove_env_key(std::string_view key_view, const std::filesystem::path& file) {
  std::string key(key_view);
  state_files::Change change = [key](const std::optional<std::string>& current) -> std::optional<std::string> {
    if (!current) return std::nullopt;
    std::vector<std::string> kept;
    for (auto& line : split_lines(*current))
      if (!names_key(line, key)) kept.push_back(std::move(line));
    return join_lines(kept);
  };
  return state_files::edit(file, std::move(change), {.mode = 0600});
}

}  // namespace velmora::env_file
