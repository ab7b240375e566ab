/*
 * POSIX file helpers for the tools. read_bytes reads a whole file, normalize_newlines turns CR and
 * CRLF into LF, and write_atomic replaces a file by writing a hidden temporary file beside it,
 * syncing it and renaming it over the target. Failures throw std::system_error carrying errno and
 * the path.
 */
#include "app/tool/file_io.hpp"

#include <cerrno>
#include <cstdio>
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

std::string read_bytes(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_errno(path);
  std::string data;
  struct stat st;
  // The file size is only a capacity hint, so the file may still grow or shrink while it is read;
  // pipes and other non-regular files skip the hint.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) break;
    // EINTR retries the read. errno is saved across close so that the exception reports the read's
    // error, not the close's.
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
    // A lone CR also counts as a line end: "a\r\nb\rc" becomes "a\nb\nc".
    if (c == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += c;
    }
  }
  return out;
}

void write_atomic(const std::string& path, std::string_view content) {
  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // The temporary file sits in the target's directory so that rename stays on one file system.
  // "src/x.txt" uses "src/.x.txt.tmpXXXXXX", and a bare "x.txt" uses "./.x.txt.tmpXXXXXX".
  std::string tmpl = dir + "/." + base + ".tmpXXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) throw_errno(path);
  auto fail = [&](const std::string& what) {
    int e = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    errno = e;
    throw_errno(what);
  };
  struct stat st;
  // An existing file keeps its permission bits, and a new file gets 0666 minus the umask. The
  // umask can only be read by setting it, so it is set to 0 and restored at once.
  mode_t mode = 0644;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      errno = EISDIR;
      fail(path);
    }
    mode = st.st_mode & 07777;
  } else {
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  if (::fchmod(fd, mode) != 0) fail(path);
  std::size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(path);
    }
    off += static_cast<std::size_t>(n);
  }
  // fsync runs before the rename so that the new name does not point at data not yet written to
  // disk.
  if (::fsync(fd) != 0) fail(path);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    errno = e;
    throw_errno(path);
  }
  // On each failure the temporary file is removed, and the target is left as it was.
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    errno = e;
    throw_errno(path);
  }
}

}  // namespace velmora::tool_io
