/*
 * Writes state files and their folders. ensure_private_dir creates each missing path component
 * itself, one at a time. write_file_atomic writes to a uniquely named temporary file beside the
 * target, sets its mode, flushes it, and only then renames it over the target. Every failure
 * throws filesystem_error carrying the errno of the failing call.
 */
#include "common/state_file.hpp"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace velmora {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& p, int err) {
  throw fs::filesystem_error(what, p, std::error_code(err, std::generic_category()));
}

}  // namespace

void ensure_private_dir(const fs::path& dir) {
  if (dir.empty()) return;
  // Making the path absolute and normal gives a component-by-component walk from the root, e.g.
  // "a/../b" under /home/u becomes /home/u, then /home/u/b.
  fs::path abs = fs::absolute(dir).lexically_normal();
  fs::path cur;
  for (const auto& part : abs) {
    cur /= part;
    // The root itself, and the empty last component left by a trailing slash, are skipped.
    if (part.empty() || cur == cur.root_path()) continue;
    if (::mkdir(cur.c_str(), 0700) == 0) continue;
    int err = errno;
    // The path already existing counts as success only if it is a directory; an existing file
    // there fails with EEXIST.
    if (err == EEXIST && fs::is_directory(cur)) continue;
    fail("cannot create folder", cur, err);
  }
}

void write_file_atomic(const fs::path& file, std::string_view content, mode_t mode) {
  fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
  // For "/var/x/state.json" this gives "/var/x/.state.json.tmp-XXXXXX". Keeping the temporary file
  // in the same folder keeps the later rename on one filesystem.
  std::string tmpl = (dir / ("." + file.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) fail("cannot create temporary file", tmpl, errno);
  // errno is read first, because close and unlink may overwrite it before it is reported.
  auto abandon = [&](const char* what) {
    int err = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    fail(what, file, err);
  };
  // fchmod sets the exact mode, independent of the umask that mkstemp's own permissions are
  // subject to.
  if (::fchmod(fd, mode) != 0) abandon("cannot set file mode");
  const char* p = content.data();
  std::size_t left = content.size();
  // write may store fewer bytes than asked, so the loop advances by n until every byte is written;
  // an interrupted call is simply retried.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      abandon("cannot write file");
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) abandon("cannot flush file");
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    fail("cannot close file", file, err);
  }
  if (::rename(tmpl.c_str(), file.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    fail("cannot replace file", file, err);
  }
  // Make the rename itself durable.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

void write_json_file(const fs::path& file, const nlohmann::json& value) {
  write_file_atomic(file, value.dump(2) + "\n");
}

}  // namespace velmora
