// One page of a text file's lines, read in fixed-size pieces so that memory stays bounded by the
// page whatever the size of the file. LF, CR LF and a lone CR each end a line; a final line end
// adds no empty line.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

namespace velmora::tool_io {

// The size of the pieces the file is read in.
constexpr std::size_t kLinePageChunk = 256 * 1024;

struct LinePage {
  // The page's lines as raw bytes without their line ends, each cut to the bytes kept.
  std::vector<std::string> lines;
  // Per line: whether it was longer than the bytes kept.
  std::vector<bool> cut;
  // The number of lines in the whole file.
  long long total = 0;
};

// Lines first .. first + count - 1 (counted from 0) of the file, keeping at most `keep_bytes` of
// each. Throws like read_bytes when the file cannot be opened or read.
LinePage read_line_page(const std::string& path, long long first, long long count,
                        std::size_t keep_bytes);

}  // namespace velmora::tool_io
