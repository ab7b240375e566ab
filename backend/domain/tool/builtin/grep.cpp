#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "core/async/async.hpp"
#include "domain/tool/support/file_io.hpp"
#include "domain/tool/support/file_match.hpp"
#include "domain/tool/builtin/file_tools.hpp"
#include "domain/tool/support/process_output.hpp"
#include "domain/tool/support/text_util.hpp"
#include "domain/tool/support/workspace.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cctype>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;

struct Regex {
  pcre2_code* code = nullptr;
  Regex() = default;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  ~Regex() {
    if (code) pcre2_code_free(code);
  }
};

// Match data of one thread for one expression (the compiled code is shared).
struct Matcher {
  const pcre2_code* code = nullptr;
  pcre2_match_data* md = nullptr;
  explicit Matcher(const Regex& re) : code(re.code) {
    if (code) md = pcre2_match_data_create_from_pattern(code, nullptr);
  }
  Matcher(const Matcher&) = delete;
  Matcher& operator=(const Matcher&) = delete;
  ~Matcher() {
    if (md) pcre2_match_data_free(md);
  }
  // Start of the first match at or after `from` in `subject`, or npos.
  std::size_t find(std::string_view subject, std::size_t from = 0) const {
    int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), from,
                         PCRE2_NO_UTF_CHECK, md, nullptr);
    return rc >= 0 ? pcre2_get_ovector_pointer(md)[0] : std::string_view::npos;
  }
  bool search(std::string_view line) const { return find(line) != std::string_view::npos; }
};

// Compiles `pattern`; on failure returns the message.
std::optional<std::string> compile(Regex& re, const std::string& pattern, uint32_t opts,
                                   pcre2_compile_context* cctx = nullptr) {
  int err = 0;
  PCRE2_SIZE err_off = 0;
  re.code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), opts, &err,
                          &err_off, cctx);
  if (!re.code) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(err, buf, sizeof buf);
    return std::string(reinterpret_cast<char*>(buf)) + " at position " + std::to_string(err_off);
  }
  pcre2_jit_compile(re.code, PCRE2_JIT_COMPLETE);
  return std::nullopt;
}

// Whether a search of the whole file finds every line that matches on its own, so that files
// and stretches without a match can be skipped. Holds unless the pattern looks beyond a line's
// ends in ways the whole-file search sees differently: lookbehind, negative lookahead, atomic or
// possessive parts, subject anchors, verbs, recursion and conditionals.
bool whole_file_search_is_exact(const std::string& p) {
  static const char* kUnsafe[] = {"(?<", "(?!", "(?>", "(?(", "(?R", "(?P>", "(?&", "(*", "++", "*+", "?+",
                                  "}+", "\\A", "\\z", "\\Z", "\\G", "\\K", "\\g", "\\c"};
  for (const char* u : kUnsafe)
    if (p.find(u) != std::string::npos) return false;
  // Any digit-led (?1) style recursion.
  for (std::size_t i = 0; i + 2 < p.size(); ++i)
    if (p[i] == '(' && p[i + 1] == '?' && (std::isdigit(static_cast<unsigned char>(p[i + 2])) || p[i + 2] == '+' || p[i + 2] == '-'))
      return false;
  return true;
}

// Splits at every line boundary: LF, CR, CR LF, VT, FF, U+001C to U+001E, U+0085, U+2028, U+2029.
std::vector<std::string_view> split_lines(std::string_view t) {
  std::vector<std::string_view> lines;
  std::size_t start = 0, i = 0;
  while (i < t.size()) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    std::size_t len = 0;
    if (c == '\n' || c == '\v' || c == '\f' || c == 0x1c || c == 0x1d || c == 0x1e) {
      len = 1;
    } else if (c == '\r') {
      len = (i + 1 < t.size() && t[i + 1] == '\n') ? 2 : 1;
    } else if (c == 0xC2 && i + 1 < t.size() && static_cast<unsigned char>(t[i + 1]) == 0x85) {
      len = 2;
    } else if (c == 0xE2 && i + 2 < t.size() && static_cast<unsigned char>(t[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(t[i + 2]) == 0xA8 || static_cast<unsigned char>(t[i + 2]) == 0xA9)) {
      len = 3;
    }
    if (len) {
      lines.push_back(t.substr(start, i - start));
      i += len;
      start = i;
    } else {
      ++i;
    }
  }
  if (start < t.size()) lines.push_back(t.substr(start));
  return lines;
}

bool has_record_separators(std::string_view s) {
  for (char c : {'\x1c', '\x1d', '\x1e'})
    if (std::memchr(s.data(), c, s.size())) return true;
  return false;
}

// A file to search: its absolute path and the path shown for it.
struct Candidate {
  std::string abs;
  std::string shown;
};

// What one file contributes: the output lines of each matching line, in order.
struct FileHits {
  std::vector<std::string> lines;
  std::vector<std::size_t> starts;  // where each match's lines begin in `lines`
};

struct Search {
  const Regex& line;
  const Regex* whole;  // the whole-text form, when it finds exactly the matching lines
  long long context;
  long long max_results;
};

// The whole file into `buf`; false when it cannot be read.
bool read_into(const std::string& path, std::string& buf) {
  int fd = -1;
  try {
    fd = tool_io::open_regular(path);
  } catch (const std::exception&) {
    return false;
  }
  struct stat st;
  std::size_t size = ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  buf.resize(size + 1);
  std::size_t got = 0;
  bool ok = true;
  while (true) {
    if (got == buf.size()) buf.resize(buf.size() * 2);  // the file grew
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    ok = false;
    break;
  }
  ::close(fd);
  buf.resize(got);
  return ok;
}

FileHits search_file(const Search& search, const Matcher& re, const Matcher* whole, const Candidate& file,
                     std::string& buf) {
  FileHits hits;
  if (!read_into(file.abs, buf)) return hits;
  std::string decoded;
  std::string_view text = buf;
  if (!text::valid_utf8(buf)) text = decoded = text::decode_utf8_lossy(buf);
  // The separators U+001C to U+001E end lines here but not for the whole-text search.
  bool file_fast = whole && !has_record_separators(text);
  std::size_t hit = 0;
  if (file_fast && (hit = whole->find(text)) == std::string::npos) return hits;
  auto lines = split_lines(text);
  auto line_at = [&](std::size_t offset) {
    // The line holding `offset`: the last line starting at or before it.
    auto it = std::upper_bound(lines.begin(), lines.end(), offset, [&](std::size_t off, std::string_view l) {
      return off < static_cast<std::size_t>(l.data() - text.data());
    });
    return it == lines.begin() ? 0 : static_cast<std::size_t>(it - lines.begin() - 1);
  };
  std::size_t i = file_fast ? line_at(hit) : 0;
  long long count = 0;
  while (i < lines.size() && count < search.max_results) {
    if (re.search(lines[i])) {
      ++count;
      hits.starts.push_back(hits.lines.size());
      if (search.context <= 0) {
        hits.lines.push_back(file.shown + ":" + std::to_string(i + 1) + ": " + std::string(lines[i]));
      } else {
        auto c = static_cast<std::size_t>(search.context);
        std::size_t from = i >= c ? i - c : 0;
        std::size_t to = std::min(lines.size() - 1, i + c);
        for (std::size_t k = from; k <= to; ++k)
          hits.lines.push_back(file.shown + ":" + std::to_string(k + 1) + (k == i ? ">" : " ") + " " +
                               std::string(lines[k]));
        hits.lines.emplace_back();
      }
    }
    if (!file_fast) {
      ++i;
      continue;
    }
    // Jump to the line of the next whole-text match.
    if (i + 1 >= lines.size()) break;
    std::size_t next = whole->find(text, static_cast<std::size_t>(lines[i + 1].data() - text.data()));
    if (next == std::string::npos) break;
    i = line_at(next);
  }
  return hits;
}

unsigned thread_count(std::size_t work) {
  unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<unsigned>(std::min<std::size_t>({hw, 16, std::max<std::size_t>(1, work)}));
}

// Searches the files in order on several threads and joins their hits in that order, stopping
// once `max_results` matching lines are found. Threads run at most a few files each ahead of
// the joining, so that memory stays bounded and little is read in vain after the last match.
void search_in_order(const Search& search, const std::vector<Candidate>& files,
                     std::vector<std::string>& out_lines, long long& count) {
  if (search.max_results <= 0 || files.empty()) return;
  unsigned threads = thread_count(files.size());
  const std::size_t window = 8 * threads;
  std::mutex mu;
  std::condition_variable ready_cv;   // the joining waits for the next file
  std::condition_variable window_cv;  // threads wait for the window to move on
  std::vector<FileHits> results(files.size());
  std::vector<char> ready(files.size(), 0);
  std::size_t joined = 0;  // files whose hits are taken
  std::size_t held = 0;    // threads waiting for the window
  bool stop = false;
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    Matcher re(search.line);
    std::optional<Matcher> whole;
    if (search.whole) whole.emplace(*search.whole);
    std::string buf;
    while (true) {
      std::size_t i = next.fetch_add(1);
      if (i >= files.size()) return;
      {
        std::unique_lock lock(mu);
        if (!stop && i >= joined + window) {
          ++held;
          window_cv.wait(lock, [&] { return stop || i < joined + window; });
          --held;
        }
        if (stop) return;
      }
      FileHits hits;
      try {
        hits = search_file(search, re, whole ? &*whole : nullptr, files[i], buf);
      } catch (const std::exception&) {
        hits = {};  // passed over like a file that cannot be read
      }
      bool wanted;
      {
        std::lock_guard lock(mu);
        results[i] = std::move(hits);
        ready[i] = 1;
        wanted = i == joined;
      }
      if (wanted) ready_cv.notify_one();
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work);
  {
    std::unique_lock lock(mu);
    for (std::size_t k = 0; k < files.size(); ++k) {
      ready_cv.wait(lock, [&] { return ready[k] != 0; });
      FileHits hits = std::move(results[k]);
      joined = k + 1;
      bool wake = held > 0;
      lock.unlock();
      if (wake) window_cv.notify_all();
      std::size_t take = std::min<std::size_t>(hits.starts.size(), static_cast<std::size_t>(search.max_results - count));
      std::size_t end = take < hits.starts.size() ? hits.starts[take] : hits.lines.size();
      std::move(hits.lines.begin(), hits.lines.begin() + static_cast<std::ptrdiff_t>(end), std::back_inserter(out_lines));
      count += static_cast<long long>(take);
      lock.lock();
      if (count >= search.max_results) break;
    }
    stop = true;
  }
  window_cv.notify_all();
  for (auto& t : pool) t.join();
}

ToolResult grep_files(const json& args, const std::optional<std::string>& workspace) {
  std::string pattern = args.at("pattern").get<std::string>();
  std::string path = args.contains("path") && args["path"].is_string() ? args["path"].get<std::string>() : ".";
  if (path == "." && workspace && !workspace->empty()) path = *workspace;
  bool icase = args.value("case_insensitive", false);
  long long context = args.contains("context") && args["context"].is_number_integer() ? args["context"].get<long long>() : 0;
  long long max_results = args.contains("max_results") && args["max_results"].is_number_integer()
                              ? args["max_results"].get<long long>()
                              : 100;

  std::string resolved;
  try {
    resolved = resolve_and_validate(path, workspace);
  } catch (const WorkspaceViolation& e) {
    return ToolResult::fail(e.what());
  }

  Regex re;
  uint32_t opts = PCRE2_UTF | PCRE2_UCP | (icase ? PCRE2_CASELESS : 0u);
  if (auto failure = compile(re, pattern, opts)) return ToolResult::fail("Invalid regex: " + *failure);
  // The same expression over the whole text, lines separated as the line split does.
  Regex whole;
  bool fast = whole_file_search_is_exact(pattern);
  if (fast) {
    pcre2_compile_context* cctx = pcre2_compile_context_create(nullptr);
    pcre2_set_newline(cctx, PCRE2_NEWLINE_ANY);
    fast = !compile(whole, pattern, opts | PCRE2_MULTILINE, cctx);
    pcre2_compile_context_free(cctx);
  }

  std::optional<GlobPattern> name_filter;
  if (args.contains("glob") && args["glob"].is_string() && !args["glob"].get<std::string>().empty()) {
    try {
      name_filter.emplace("**/" + args["glob"].get<std::string>());
    } catch (const std::invalid_argument& e) {
      return ToolResult::fail(std::string("Invalid glob pattern: ") + e.what());
    }
  }

  std::vector<Candidate> files;
  std::error_code ec;
  auto st = fs::status(resolved, ec);
  if (fs::is_regular_file(st)) {
    files.push_back({resolved, fs::path(resolved).filename().string()});
  } else if (fs::is_directory(st)) {
    std::optional<std::string> confine;
    if (workspace && !workspace->empty()) confine = resolve_path(*workspace);
    walk_files(
        resolved,
        [&](const std::string& abs, const std::string& rel) {
          if (!name_filter || name_filter->matches(rel)) files.push_back({abs, rel});
          return true;
        },
        {}, confine);
    // Every path starts with the searched folder, so the order of the shown paths is theirs.
    std::sort(files.begin(), files.end(), [](const Candidate& a, const Candidate& b) { return a.shown < b.shown; });
  } else {
    return ToolResult::fail("Path not found: " + resolved);
  }

  std::vector<std::string> out_lines;
  long long count = 0;
  search_in_order(Search{re, fast ? &whole : nullptr, context, max_results}, files, out_lines, count);

  std::string out;
  for (std::size_t i = 0; i < out_lines.size(); ++i) {
    if (i) out += '\n';
    out += out_lines[i];
  }
  if (out_lines.empty()) out = "(no matches)";
  if (count >= max_results) out += "\n\n... (truncated at " + std::to_string(max_results) + " matches)";
  return ToolResult::ok(std::move(out), std::to_string(count) + " matches for /" + pattern + "/",
                        json{{"matches", count}});
}

}  // namespace

std::string GrepTool::description() const {
  return "Search file contents using regex patterns. Supports file type filtering and context "
         "lines. Returns matching lines with file paths and line numbers.";
}

json GrepTool::parameters_schema() const {
  return {{"type", "object"},
          {"properties",
           {{"pattern", {{"type", "string"}, {"description", "Regular expression searched in each line"}}},
            {"path", {{"type", "string"}, {"description", "File or folder to search (default: the workspace)"}}},
            {"glob", {{"type", "string"}, {"description", "File name pattern, e.g. \"*.py\""}}},
            {"case_insensitive", {{"type", "boolean"}, {"description", "Ignore letter case"}}},
            {"context", {{"type", "integer"}, {"description", "Lines shown before and after each match"}}},
            {"max_results", {{"type", "integer"}, {"description", "Maximum number of matching lines (default 100)"}}}}},
          {"required", {"pattern"}}};
}

asio::awaitable<ToolResult> GrepTool::execute(json args, const ToolContext& ctx) {
  auto workspace = ctx.workspace;
  co_return co_await run_blocking([&args, &workspace] { return grep_files(args, workspace); });
}

}  // namespace velmora
