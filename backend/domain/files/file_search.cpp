/*
 * Searches a folder tree for regular files whose lower-cased relative path contains the
 * lower-cased query, then ranks and trims the matches. scan walks folders depth first in
 * lower-case name order, skipping symbolic links, hidden folders and the listed tool and build
 * folders. search_files trims the query, caps the limit at 100, and sorts by how closely the file
 * name matches, then by path length, then by path.
 */
#include "domain/files/file_search.hpp"

#include <algorithm>
#include <filesystem>
#include <unordered_set>

namespace velmora::files {
namespace fs = std::filesystem;

namespace {
const std::unordered_set<std::string> kSkipDirs = {
    ".git", ".tox", ".next", ".nuxt", ".venv", ".cache", ".turbo", ".output", ".mypy_cache",
    ".ruff_cache", ".svelte-kit", ".parcel-cache", ".pytest_cache", "dist", "venv", "build",
    "target", "coverage", "__pycache__", "node_modules"};

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

struct Found {
  FileSearchResultItem item;
  std::string lower_rel;
  std::string lower_name;
};

void scan(const fs::path& root, const fs::path& dir, const std::string& rel, const std::string& query,
          std::size_t cap, std::vector<Found>& out) {
  // Checked only on entering a folder, so one folder's files may push the count past the cap.
  if (out.size() >= cap) return;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  struct Entry {
    std::string lower_name;
    fs::directory_entry entry;
  };
  std::vector<Entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back({lower(it->path().filename().string()), *it});
  }
  // Sorting makes the walk, and so which files fit under the cap, independent of directory listing
  // order.
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.lower_name < b.lower_name; });
  for (const auto& e : entries) {
    std::error_code err;
    if (e.entry.is_symlink(err)) continue;
    std::string name = e.entry.path().filename().string();
    std::string child_rel = rel.empty() ? name : rel + "/" + name;
    if (e.entry.is_directory(err)) {
      // Any dot-named folder is skipped, not only those listed; dot-named files are still matched.
      if (kSkipDirs.count(name) || name.front() == '.') continue;
      scan(root, e.entry.path(), child_rel, query, cap, out);
    } else if (e.entry.is_regular_file(err)) {
      std::string lower_rel = lower(child_rel);
      // An empty query matches every file.
      if (!query.empty() && lower_rel.find(query) == std::string::npos) continue;
      std::error_code c;
      fs::path abs = fs::weakly_canonical(e.entry.path(), c);
      // When canonicalising fails, the path as listed is kept.
      out.push_back({{name, child_rel, (c ? e.entry.path() : abs).string()}, lower_rel, e.lower_name});
    }
  }
}
}  // namespace

std::vector<FileSearchResultItem> search_files(const std::string& directory, const std::string& raw_query,
                                               long long limit) {
  std::error_code ec;
  if (!fs::is_directory(directory, ec)) return {};
  auto b = raw_query.find_first_not_of(" \t\r\n\v\f");
  auto e = raw_query.find_last_not_of(" \t\r\n\v\f");
  std::string query = b == std::string::npos ? "" : lower(raw_query.substr(b, e - b + 1));
  limit = std::min<long long>(limit, 100);
  if (limit <= 0) return {};
  std::vector<Found> found;
  // Collects up to 3 × limit candidates for ranking, e.g. 60 for a limit of 20.
  scan(fs::path(directory), fs::path(directory), "", query, static_cast<std::size_t>(3 * limit), found);
  // For query 'main': a file named main ranks 0, main.cpp 1, and src/main/x.txt 2, since only its
  // folder matched.
  auto closeness = [&](const Found& f) {
    if (f.lower_name == query) return 0;
    return f.lower_name.find(query) != std::string::npos ? 1 : 2;
  };
  std::stable_sort(found.begin(), found.end(), [&](const Found& x, const Found& y) {
    if (!query.empty()) {
      int cx = closeness(x), cy = closeness(y);
      if (cx != cy) return cx < cy;
    }
    if (x.item.relative_path.size() != y.item.relative_path.size())
      return x.item.relative_path.size() < y.item.relative_path.size();
    return x.lower_rel < y.lower_rel;
  });
  std::vector<FileSearchResultItem> out;
  for (std::size_t i = 0; i < found.size() && i < static_cast<std::size_t>(limit); ++i)
    out.push_back(found[i].item);
  return out;
}

}  // namespace velmora::files
