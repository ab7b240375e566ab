// File-name patterns of the glob and grep tools: components separated by "/", "*" any run of
// characters (leading dots included), "?" one character, "[...]" one of a set ("[!...]" or
// "[^...]" negated), and a whole component "**" for any number of folder levels. Braces are
// literal. Names compare with letter case, as the file system does here.
#pragma once
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

class GlobPattern {
 public:
  // Throws std::invalid_argument for a pattern that cannot be used (empty, absolute).
  explicit GlobPattern(std::string_view pattern);

  // Whether a path relative to the search folder ("a/b/c.txt") matches.
  bool matches(std::string_view relative_path) const;
  // Whether a file below the folder `relative_dir` ("" for the top) could still match: lets a
  // walk skip folders that cannot lead to a match.
  bool may_match_below(std::string_view relative_dir) const;

 private:
  std::vector<std::string> parts_;
};

// Whether one name matches one pattern component (without "/").
bool match_component(std::string_view pattern, std::string_view name);

// Walks the files (regular files and links to them) below `root` in directory order without
// following folder links, calling `visit(absolute_path, relative_path)`; unreadable folders are
// skipped. A false return from `visit` stops the walk. `descend(relative_dir)` may prune.
// With `confine` (a resolved folder, the workspace), a link whose target lies outside it is
// passed over: a walk never shows a file from outside the workspace.
void walk_files(const std::string& root,
                const std::function<bool(const std::string&, const std::string&)>& visit,
                const std::function<bool(const std::string&)>& descend = {},
                const std::optional<std::string>& confine = std::nullopt);

struct FoundFile {
  std::string abs;  // absolute path
  std::string rel;  // relative to the walked folder
};

// The files walk_files visits, in no particular order: folders are read on several threads.
std::vector<FoundFile> list_files(const std::string& root,
                                  const std::optional<std::string>& confine = std::nullopt);

}  // namespace velmora
