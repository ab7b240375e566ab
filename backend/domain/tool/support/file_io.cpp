#include "domain/tool/support/file_io.hpp"

#include "common/state_file.hpp"

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


namespace velmora::tool_io {

namespace {
[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}
}  // namespace

int open_regular(const std::string& path) {
  // Non-blocking open, so that a FIFO does not wait for a writer; only regular files are read
  // (a device such as /dev/zero would never end).
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw_errno(path);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw std::runtime_error("Not a regular file: " + path);
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

std::string read_bytes(const std::string& path) {
  int fd = open_regular(path);
  std::string data;
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    int e = errno;
    ::close(fd);
    errno = e;
    throw_errno(path);
  }
  ::close(fd);
  return data;
}

std::string normalize_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += c;
    }
  }
  return out;
}

namespace {
// The umask without changing it (umask() itself would, for a moment, for every thread).
mode_t process_umask() {
  static const mode_t mask = [] {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    mode_t m = 022;
    if (!f) return m;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      unsigned v = 0;
      if (std::sscanf(line, "Umask: %o", &v) == 1) {
        m = static_cast<mode_t>(v);
        break;
      }
    }
    std::fclose(f);
    return m;
  }();
  return mask;
}
}  // namespace

void write_atomic(const std::string& path, std::string_view content) {
  // Workspace files keep their permission bits; new ones get the usual 0666 less the umask,
  // not the private mode of state files.
  struct stat st;
  mode_t mode;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) throw std::system_error(EISDIR, std::generic_category(), path);
    mode = st.st_mode & 07777;
  } else {
    mode = 0666 & ~process_umask();
  }
  write_file_atomic(path, content, mode);
}

}  // namespace velmora::tool_io
