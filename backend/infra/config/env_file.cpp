#include "infra/config/env_file.hpp"

#include "common/state_file.hpp"

#include <fstream>
#include <sstream>
#include <vector>

namespace velmora::env_file {
namespace {

std::vector<std::string> read_lines(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  std::vector<std::string> lines;
  size_t start = 0;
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
  return line.rfind(key + "=", 0) == 0 || line.rfind(key + " =", 0) == 0;
}

void write_lines(const std::filesystem::path& file, const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  out += '\n';
  write_file_atomic(file, out, 0600);
}

}  // namespace

void check_value(std::string_view key, std::string_view value) {
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    throw EnvValueError("Value for " + std::string(key) + " must not contain line breaks or NUL characters");
}

void update_env_file(const std::string& key, const std::string& value, const std::filesystem::path& file) {
  check_value(key, value);
  std::vector<std::string> lines;
  if (std::filesystem::exists(file)) lines = read_lines(file);
  bool replaced = false;
  for (auto& line : lines) {
    if (names_key(line, key)) {
      line = key + "=" + value;
      replaced = true;
      break;
    }
  }
  if (!replaced) lines.push_back(key + "=" + value);
  write_lines(file, lines);
}

void remove_env_key(const std::string& key, const std::filesystem::path& file) {
  if (!std::filesystem::exists(file)) return;
  auto lines = read_lines(file);
  std::vector<std::string> kept;
  for (auto& line : lines)
    if (!names_key(line, key)) kept.push_back(std::move(line));
  write_lines(file, kept);
}

}  // namespace velmora::env_file
