// The in-memory index of uploaded files by content: lower-case hex SHA-256 digest -> stored path.
// Rebuilt at start-up from `data/uploads`; shrunk by the conversation store when it deletes
// uploads. Safe to use from any thread.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace velmora::storage {

// `data/uploads` under the working folder.
std::filesystem::path uploads_dir();
// `data/uploads/.incoming`: uploads being received; a finished one is renamed out of it.
std::filesystem::path incoming_uploads_dir();

// Clears the index and maps the digest of every regular file directly in `data/uploads`.
// Also empties the incoming folder: run before requests are served, it can only hold what an
// interrupted upload left. Returns the number of entries.
std::size_t rebuild_hash_index();
std::optional<std::filesystem::path> find_in_hash_index(const std::string& content_hash);
void add_to_hash_index(const std::string& content_hash, const std::filesystem::path& path);
// Drops the digest's entry when the digest is non-empty and present.
void remove_from_hash_index(const std::string& content_hash);

// Lower-case hexadecimal SHA-256 of bytes.
std::string sha256_hex(std::string_view data);

}  // namespace velmora::storage
