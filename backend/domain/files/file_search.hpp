// Finding files of a folder tree by name, for the files API. Blocking.
#pragma once
#include <string>
#include <vector>

namespace velmora::files {

struct FileSearchResultItem {
  std::string name;
  std::string relative_path;  // with "/"
  std::string absolute_path;  // links resolved
};

// Results for `query` under `directory`: at most min(limit, 100), best first. Empty when the
// directory is not a folder.
std::vector<FileSearchResultItem> search_files(const std::string& directory, const std::string& query,
                                               long long limit);

}  // namespace velmora::files
