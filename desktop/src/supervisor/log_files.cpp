/*
 * Appends single lines to a log file and returns the last lines of a log as one string, giving
 * fixed placeholder texts when the file cannot be read, is not valid UTF-8 or holds no lines.
 */
#include "supervisor/log_files.hpp"
#include "common/utf8.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace velmora::desktop {
void append_log_line(const std::filesystem::path& file, const std::string& text) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  // Open and write failures end the call silently, and a failed create_directories shows up only
  // as a failed open here.
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string line = text + "\n";
  std::size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(fd, line.data() + off, line.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

std::string tail_backend_log(const std::filesystem::path& file, std::size_t n) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return "<backend log unavailable>";
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return "<backend log unavailable>";
  std::string text = ss.str();
  if (!text::valid_utf8(text)) return "<backend log unavailable>";
  std::vector<std::string> lines;
  std::size_t start = 0;
  // A final newline adds no empty line, so "a\nb\n" gives {"a","b"}; a '\r' is dropped only when a
  // '\n' follows it.
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty() && line.back() == '\r' && nl != std::string::npos) line.pop_back();
    lines.push_back(std::move(line));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  if (lines.empty()) return "<backend log empty>";
  // With n = 0 no lines are taken and the result is the empty string.
  std::size_t from = lines.size() > n ? lines.size() - n : 0;
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += "\n";
    out += lines[i];
  }
  return out;
}

}  // namespace velmora::desktop
