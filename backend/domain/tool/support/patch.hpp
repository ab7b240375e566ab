// The patch language of the apply_patch tool: a line-oriented format with "*** Begin Patch",
// "*** Add File: ", "*** Update File: ", "*** Move to: ", "*** Delete File: " and "*** End Patch"
// markers, and "@@" chunks of " " context, "-" removal and "+" addition lines. Parsing and
// matching are pure text work; the tool does the file work.
#pragma once
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::patch {

enum class HunkType { kAdd, kUpdate, kDelete };

// One change inside an update. All context lines of a chunk form one consecutive run.
struct Chunk {
  std::vector<std::string> context;
  std::vector<std::string> removals;
  std::vector<std::string> additions;
};

// One file operation.
struct Hunk {
  HunkType type = HunkType::kUpdate;
  std::string path;                    // as written in the patch
  std::optional<std::string> move_to;  // updates only
  std::string contents;                // additions only
  std::vector<Chunk> chunks;           // updates only
};

struct ParseResult {
  std::vector<Hunk> hunks;
  std::vector<std::string> errors;  // "Missing '*** Begin Patch' marker", "... End Patch ..."
};

ParseResult parse_patch(std::string_view text);

// A chunk that matches nowhere in the file; `chunk_index` counts from 1.
struct ChunkMismatch : std::runtime_error {
  ChunkMismatch(std::size_t chunk_index, const std::string& what);
  std::size_t chunk_index;
};

// Applies the chunks of one update to the file's text (LF line ends) and returns the new text.
// Lines are compared without trailing white space; every search starts at the top, so the first
// match wins. A chunk with neither context nor removals appends its additions at the end.
// Throws ChunkMismatch when a chunk's context lines, or (for a chunk without context) its
// removal lines, cannot be found.
std::string apply_chunks(const std::string& old_text, const std::vector<Chunk>& chunks);

// Every path a patch names (files added, updated, deleted and move targets), as written and in
// patch order, without repeats: what the permission check evaluates as `edit`, one per path.
std::vector<std::string> patch_file_paths(std::string_view patch_text);

}  // namespace velmora::patch
