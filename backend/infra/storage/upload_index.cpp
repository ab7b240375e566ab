/*
 * Keeps one process-wide map from content digest to stored upload path, guarded by a single mutex.
 * rebuild_hash_index hashes the files directly in the uploads folder without holding the lock and
 * then swaps the finished map in. Lookups, additions and removals take the same lock.
 */
#include "infra/storage/upload_index.hpp"

#include "core/log/log.hpp"
#include "infra/crypto/sha256.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace velmora::storage {
namespace fs = std::filesystem;

namespace {
std::mutex g_upload_mu;
// The function-local static is created on first use; each access in this file holds g_upload_mu.
std::unordered_map<std::string, fs::path>& index() {
  static std::unordered_map<std::string, fs::path> map;
  return map;
}
}  // namespace

// The path is relative, so it resolves against the current working folder.
fs::path uploads_dir() {
  return fs::path("data") / "uploads";
}

fs::path incoming_uploads_dir() { return uploads_dir() / ".incoming"; }

namespace {
// The digest of a file read in pieces (stored uploads can be far larger than memory).
std::optional<std::string> file_sha256(const fs::path& file) {
  // A file that cannot be opened yields none. Reads come in pieces of 1 << 20 = 1048576 bytes, and
  // the last, short read still passes its gcount bytes to the digest before the loop ends. bad()
  // separates a read error, which yields none, from the normal end of the file.
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  crypto::Sha256 md;
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0) md.update(std::string_view(buf.data(), static_cast<std::size_t>(in.gcount())));
  }
  if (in.bad()) return std::nullopt;
  return crypto::hex(md.finish());
}
}  // namespace

std::string sha256_hex(std::string_view data) {
  return crypto::hex(crypto::sha256(data));
}

std::size_t rebuild_hash_index() {
  std::unordered_map<std::string, fs::path> fresh;
  std::error_code ec;
  fs::path dir = uploads_dir();
  // remove_all counts the folder itself, so a result above 1 means it held leftovers. On error, ec
  // is set and nothing is logged.
  if (fs::remove_all(incoming_uploads_dir(), ec) > 1 && !ec)
    log::get("files")->info("Removed uploads left unfinished by an earlier run");
  ec.clear();
  // A missing uploads folder leaves the new index empty.
  if (fs::is_directory(dir, ec)) {
    // Name order: stored names begin with a ULID, so a later upload wins a shared digest.
    std::vector<fs::path> files;
    // Subfolders are not entered, and an entry whose type cannot be read is skipped.
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      std::error_code e;
      if (entry.is_regular_file(e)) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      // Unreadable files are left out of the index; a later file with the same digest replaces the
      // earlier one.
      if (auto digest = file_sha256(file)) fresh[*digest] = file;
    }
  }
  std::size_t n = fresh.size();
  {
    std::lock_guard lock(g_upload_mu);
    // The whole map is swapped under the lock, so a reader sees either the old index or the new
    // one.
    index() = std::move(fresh);
  }
  log::get("files")->info("Upload hash index rebuilt: {} entries", n);
  return n;
}

std::optional<fs::path> find_in_hash_index(const std::string& content_hash) {
  std::lock_guard lock(g_upload_mu);
  auto it = index().find(content_hash);
  if (it == index().end()) return std::nullopt;
  return it->second;
}

// A digest that is already present is pointed at the new path.
void add_to_hash_index(const std::string& content_hash, const fs::path& path) {
  std::lock_guard lock(g_upload_mu);
  index()[content_hash] = path;
}

void remove_from_hash_index(const std::string& content_hash) {
  if (content_hash.empty()) return;
  std::lock_guard lock(g_upload_mu);
  index().erase(content_hash);
}

}  // namespace velmora::storage
