#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "core/async/async.hpp"
#include "domain/tool/support/file_match.hpp"
#include "domain/tool/builtin/file_tools.hpp"
#include "domain/tool/support/process_output.hpp"
#include "domain/tool/support/text_util.hpp"
#include "domain/workspace/paths.hpp"
#include "domain/tool/truncation.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cctype>
#include <charconv>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace velmora {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;

struct Regex {
  pcre2_code* code = nullptr;
  // A pattern that is a plain string, matched case-sensitively, is searched for directly: its
  // rarest byte first, then the whole string where that byte is found.
  std::string literal;
  std::size_t rare = 0;  // index in `literal` of the byte looked for first
  Regex() = default;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  ~Regex() {
    if (code) pcre2_code_free(code);
  }
};

// How common a byte is in text and code, higher for more common; a rough order that only
// has to pick a rare byte of a string.
int byte_commonness(unsigned char c) {
  static const char kOrder[] = "zqjxkvbywgpfmucdlhrsnioate";  // lower-case letters, rarest first
  if (c == ' ') return 60;
  if (c && std::strchr("_();,.=", c)) return 50;  // common in code
  if (c >= 'a' && c <= 'z') return 30 + static_cast<int>(std::strchr(kOrder, c) - kOrder);
  if (c >= 'A' && c <= 'Z') return 20;
  if (c >= '0' && c <= '9') return 25;
  if (c >= 0x80) return 10;
  return 15;
}

// Whether PCRE2 reads `pattern` as nothing but its own characters.
bool plain_string(const std::string& pattern) {
  return !pattern.empty() && pattern.find_first_of("\\^$.[|()?*+{") == std::string::npos;
}

void use_literal(Regex& re, const std::string& pattern) {
  re.literal = pattern;
  re.rare = 0;
  for (std::size_t i = 1; i < pattern.size(); ++i)
    if (byte_commonness(static_cast<unsigned char>(pattern[i])) <
        byte_commonness(static_cast<unsigned char>(pattern[re.rare])))
      re.rare = i;
}

// Start of the first occurrence of `lit` at or after `from` in `subject`, or npos.
std::size_t find_literal(std::string_view subject, std::size_t from, const std::string& lit, std::size_t rare) {
  const std::size_t m = lit.size();
  if (from > subject.size() || subject.size() - from < m) return std::string_view::npos;
  const char* base = subject.data();
  const std::size_t last = subject.size() - m + rare;  // the last place the rare byte can be
  for (std::size_t i = from + rare; i <= last;) {
    const void* p = std::memchr(base + i, lit[rare], last - i + 1);
    if (!p) break;
    std::size_t at = static_cast<std::size_t>(static_cast<const char*>(p) - base);
    if (std::memcmp(base + at - rare, lit.data(), m) == 0) return at - rare;
    i = at + 1;
  }
  return std::string_view::npos;
}

// Match data of one thread for one expression (the compiled code is shared).
struct Matcher {
  const pcre2_code* code = nullptr;
  pcre2_match_data* md = nullptr;
  const Regex* re = nullptr;
  explicit Matcher(const Regex& r) : code(r.code), re(&r) {
    if (code && r.literal.empty()) md = pcre2_match_data_create_from_pattern(code, nullptr);
  }
  Matcher(const Matcher&) = delete;
  Matcher& operator=(const Matcher&) = delete;
  ~Matcher() {
    if (md) pcre2_match_data_free(md);
  }
  // Start of the first match at or after `from` in `subject`, or npos.
  std::size_t find(std::string_view subject, std::size_t from = 0) const {
    if (!re->literal.empty()) return find_literal(subject, from, re->literal, re->rare);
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

// Length of the line boundary at t[i] (LF, CR, CR LF, VT, FF, U+001C to U+001E, U+0085,
// U+2028, U+2029), or 0.
inline std::size_t boundary_at(std::string_view t, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(t[i]);
  if (c == '\n' || c == '\v' || c == '\f' || c == 0x1c || c == 0x1d || c == 0x1e) return 1;
  if (c == '\r') return (i + 1 < t.size() && t[i + 1] == '\n') ? 2 : 1;
  if (c == 0xC2 && i + 1 < t.size() && static_cast<unsigned char>(t[i + 1]) == 0x85) return 2;
  if (c == 0xE2 && i + 2 < t.size() && static_cast<unsigned char>(t[i + 1]) == 0x80 &&
      (static_cast<unsigned char>(t[i + 2]) == 0xA8 || static_cast<unsigned char>(t[i + 2]) == 0xA9))
    return 3;
  return 0;
}

// The first line boundary at or after `from` (t.size() and `len` 0 when there is none).
std::size_t next_boundary(std::string_view t, std::size_t from, std::size_t& len) {
  std::size_t i = from;
#ifdef __SSE2__
  // Sixteen bytes at a time: only bytes that can start a boundary are looked at.
  const __m128i k0a = _mm_set1_epi8(0x0a), k3 = _mm_set1_epi8(3);
  const __m128i k1c = _mm_set1_epi8(0x1c), k2 = _mm_set1_epi8(2);
  const __m128i kc2 = _mm_set1_epi8(static_cast<char>(0xC2)), ke2 = _mm_set1_epi8(static_cast<char>(0xE2));
  for (; i + 16 <= t.size(); i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + i));
    __m128i a = _mm_sub_epi8(v, k0a);  // 0x0a to 0x0d
    __m128i m = _mm_cmpeq_epi8(_mm_min_epu8(a, k3), a);
    __m128i b = _mm_sub_epi8(v, k1c);  // 0x1c to 0x1e
    m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_min_epu8(b, k2), b));
    m = _mm_or_si128(m, _mm_or_si128(_mm_cmpeq_epi8(v, kc2), _mm_cmpeq_epi8(v, ke2)));
    for (unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(m)); mask; mask &= mask - 1) {
      std::size_t k = i + static_cast<std::size_t>(__builtin_ctz(mask));
      if ((len = boundary_at(t, k))) return k;
    }
  }
#endif
  for (; i < t.size(); ++i)
    if ((len = boundary_at(t, i))) return i;
  len = 0;
  return t.size();
}

// Splits at every line boundary.
std::vector<std::string_view> split_lines(std::string_view t) {
  std::vector<std::string_view> lines;
  std::size_t start = 0, len = 0;
  while (start < t.size()) {
    std::size_t b = next_boundary(t, start, len);
    lines.push_back(t.substr(start, b - start));
    start = b + len;
  }
  return lines;
}

bool has_record_separators(std::string_view s) {
  for (char c : {'\x1c', '\x1d', '\x1e'})
    if (std::memchr(s.data(), c, s.size())) return true;
  return false;
}

// What one pass over a text's bytes shows: whether all are ASCII (most text is, which is much
// faster to see than a validation) and whether the record separators U+001C to U+001E occur.
struct TextBytes {
  bool ascii = true;
  bool separators = false;
};

TextBytes text_bytes(std::string_view s) {
  TextBytes out;
  std::size_t i = 0;
#ifdef __SSE2__
  const __m128i k1c = _mm_set1_epi8(0x1c), k2 = _mm_set1_epi8(2);
  __m128i high = _mm_setzero_si128(), sep = _mm_setzero_si128();
  for (; i + 64 <= s.size(); i += 64) {
    const auto* p = reinterpret_cast<const __m128i*>(s.data() + i);
    for (int k = 0; k < 4; ++k) {
      __m128i v = _mm_loadu_si128(p + k);
      high = _mm_or_si128(high, v);
      __m128i b = _mm_sub_epi8(v, k1c);  // 0x1c to 0x1e become 0 to 2
      sep = _mm_or_si128(sep, _mm_cmpeq_epi8(_mm_min_epu8(b, k2), b));
    }
  }
  out.ascii = _mm_movemask_epi8(high) == 0;
  out.separators = _mm_movemask_epi8(sep) != 0;
#endif
  for (; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c & 0x80) out.ascii = false;
    if (c >= 0x1c && c <= 0x1e) out.separators = true;
  }
  return out;
}

// A file to search: its absolute path and the path shown for it.
struct Candidate {
  std::string abs;
  std::string shown;
};

// What one file contributes: its output lines, each ended by a newline, and where the lines
// of each match end.
struct FileHits {
  std::string text;
  std::vector<std::size_t> ends;
};

// "{path}:{n}{mark} {line}\n"
void put_line(std::string& out, const std::string& shown, std::size_t number, char mark, std::string_view line) {
  char digits[24];
  auto r = std::to_chars(digits, digits + sizeof digits, number);
  out += shown;
  out += ':';
  out.append(digits, r.ptr);
  out += mark;
  out += ' ';
  out += line;
  out += '\n';
}

struct Search {
  const Regex& line;
  const Regex* whole;  // the whole-text form, when it finds exactly the matching lines
  long long context;
  long long max_results;
};

// A thread's read buffer, kept between files.
struct ReadBuffer {
  std::unique_ptr<char[]> data;
  std::size_t capacity = 0;
  std::size_t size = 0;
  void grow(std::size_t at_least) {
    std::size_t cap = std::max(at_least, capacity * 2);
    auto bigger = std::make_unique_for_overwrite<char[]>(cap);
    if (size) std::memcpy(bigger.get(), data.get(), size);
    data = std::move(bigger);
    capacity = cap;
  }
  std::string_view view() const { return {data.get(), size}; }
};

unsigned thread_count(std::size_t work) {
  unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<unsigned>(std::min<std::size_t>({hw, 16, std::max<std::size_t>(1, work)}));
}

// Large files are read and scanned in stretches of about this size, on several threads.
constexpr std::size_t kStretch = 4 * 1024 * 1024;

// Reads the first `size` bytes of the file into `out` in stretches on several threads (copying
// from the page cache is most of the time of a search of a large file). Returns how many bytes
// from the start were read without a gap: fewer than `size` when the file shrank or a read failed.
std::size_t read_in_stretches(int fd, char* out, std::size_t size) {
  const std::size_t count = (size + kStretch - 1) / kStretch;
  std::vector<std::size_t> got(count, 0);
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < count;) {
      const std::size_t start = i * kStretch, len = std::min(kStretch, size - start);
      std::size_t have = 0;
      while (have < len) {
        ssize_t n = ::pread(fd, out + start + have, len - have, static_cast<off_t>(start + have));
        if (n > 0) have += static_cast<std::size_t>(n);
        else if (n < 0 && errno == EINTR) continue;
        else break;
      }
      got[i] = have;
    }
  };
  std::vector<std::thread> helpers;
  for (unsigned t = 1; t < thread_count(count); ++t) helpers.emplace_back(work);
  work();
  for (auto& t : helpers) t.join();
  std::size_t whole = 0;
  for (std::size_t i = 0; i < count; ++i) {
    whole += got[i];
    if (got[i] < std::min(kStretch, size - i * kStretch)) break;
  }
  return whole;
}

// An open regular file, closed at the end of the scope; `fd` -1 when it cannot be opened or
// is not a regular file.
struct OpenFile {
  int fd = -1;
  std::size_t size = 0;  // at the opening
  explicit OpenFile(const std::string& path) {
    // Non-blocking, so that a FIFO put in place of the file does not wait for a writer; a
    // regular file reads the same either way.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      fd = -1;
      return;
    }
    size = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  }
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
};

// Reads `len` bytes at `offset` (fewer at the end of the file); how many, or npos on an error.
std::size_t read_at(int fd, char* out, std::size_t len, std::size_t offset) {
  std::size_t have = 0;
  while (have < len) {
    ssize_t n = ::pread(fd, out + have, len - have, static_cast<off_t>(offset + have));
    if (n > 0) have += static_cast<std::size_t>(n);
    else if (n < 0 && errno == EINTR) continue;
    else if (n == 0) break;
    else return std::string_view::npos;
  }
  return have;
}

// A large file is first scanned block by block, each block read into a small buffer of its
// thread: a file without a line to show (the usual case) is then never held whole.
constexpr std::size_t kBlock = 512 * 1024;
// How far past its end a block is read to find the line feed it ends after.
constexpr std::size_t kBlockTail = 4096;

// Whether a large file certainly has no line to show. The file is cut just after line feeds,
// near every kBlock bytes, into stretches that are scanned as those of a whole read file are:
// each must be valid UTF-8 without record separators and without a whole-text match. False
// (a match, other text, a line that runs past a block's tail, a file that changed) sends the
// file the usual way.
bool shows_no_line(const OpenFile& file, const Regex& whole) {
  const std::size_t size = file.size;
  const std::size_t count = (size + kBlock - 1) / kBlock;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> usual{false};
  auto work = [&] {
    Matcher m(whole);
    auto buf = std::make_unique_for_overwrite<char[]>(kBlock + kBlockTail + 1);
    while (!usual.load(std::memory_order_relaxed)) {
      const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= count) return;
      // From the byte before the block, which tells whether a line starts with the block; the
      // last block one byte past the end, to see that the file did not grow.
      const std::size_t from = i == 0 ? 0 : i * kBlock - 1;
      const bool last = i + 1 == count;
      const std::size_t until = last ? size + 1 : std::min(size, (i + 1) * kBlock + kBlockTail);
      const std::size_t got = read_at(file.fd, buf.get(), until - from, from);
      if (got != (last ? size - from : until - from)) {
        usual.store(true);
        return;
      }
      std::string_view read(buf.get(), got);
      // A cut at a block's start lies just after the first line feed from the byte before it.
      auto cut = [&](std::size_t block_start, std::size_t& at) {
        if (block_start >= size) {
          at = size;
          return true;
        }
        const std::size_t look = block_start - 1 - from;
        const void* lf = std::memchr(read.data() + look, '\n', read.size() - look);
        if (lf) {
          at = from + static_cast<std::size_t>(static_cast<const char*>(lf) - read.data()) + 1;
          return true;
        }
        at = size;
        return until >= size;  // else the line runs on past what was read
      };
      std::size_t start = 0, end = size;
      if ((i > 0 && !cut(i * kBlock, start)) || (!last && !cut((i + 1) * kBlock, end))) {
        usual.store(true);
        return;
      }
      std::string_view stretch = read.substr(start - from, end - start);
      TextBytes bytes = text_bytes(stretch);
      if (bytes.separators || !(bytes.ascii || text::valid_utf8(stretch)) ||
          m.find(stretch) != std::string_view::npos) {
        usual.store(true);
        return;
      }
    }
  };
  std::vector<std::thread> helpers;
  for (unsigned t = 1; t < thread_count(count); ++t) helpers.emplace_back(work);
  work();
  for (auto& t : helpers) t.join();
  return !usual.load();
}

// The whole regular file into `buf`; false when it cannot be read.
bool read_into(const OpenFile& file, ReadBuffer& buf) {
  buf.size = 0;
  const int fd = file.fd;
  // One byte more than the size, so that the end is seen by the first read of an unchanged file.
  std::size_t want = file.size + 1;
  if (buf.capacity < want) buf.grow(want);
  if (want - 1 > 2 * kStretch) {
    // The rest (what the file grew by, or what a short stretch left) is read in order below.
    buf.size = read_in_stretches(fd, buf.data.get(), want - 1);
    if (::lseek(fd, static_cast<off_t>(buf.size), SEEK_SET) < 0) return false;
  }
  bool ok = true;
  while (true) {
    if (buf.size == buf.capacity) buf.grow(buf.capacity * 2);  // the file grew
    ssize_t n = ::read(fd, buf.data.get() + buf.size, buf.capacity - buf.size);
    if (n > 0) {
      buf.size += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0) continue;
    ok = false;
    break;
  }
  return ok;
}

// Every line of the file is tried, or (with a whole-text form) only the lines the whole-text
// search lands on; with context lines around each match.
void search_lines(const Search& search, const Matcher& re, const Matcher* whole, std::string_view text,
                  std::size_t hit, const Candidate& file, FileHits& hits) {
  auto lines = split_lines(text);
  auto line_at = [&](std::size_t offset) {
    // The line holding `offset`: the last line starting at or before it.
    auto it = std::upper_bound(lines.begin(), lines.end(), offset, [&](std::size_t off, std::string_view l) {
      return off < static_cast<std::size_t>(l.data() - text.data());
    });
    return it == lines.begin() ? 0 : static_cast<std::size_t>(it - lines.begin() - 1);
  };
  std::size_t i = whole ? line_at(hit) : 0;
  long long count = 0;
  while (i < lines.size() && count < search.max_results) {
    if (re.search(lines[i])) {
      ++count;
      if (search.context <= 0) {
        put_line(hits.text, file.shown, i + 1, ':', lines[i]);
      } else {
        auto c = static_cast<std::size_t>(search.context);
        std::size_t from = i >= c ? i - c : 0;
        std::size_t to = std::min(lines.size() - 1, i + c);
        for (std::size_t k = from; k <= to; ++k) put_line(hits.text, file.shown, k + 1, k == i ? '>' : ' ', lines[k]);
        hits.text += '\n';
      }
      hits.ends.push_back(hits.text.size());
    }
    if (!whole) {
      ++i;
      continue;
    }
    // Jump to the line of the next whole-text match.
    if (i + 1 >= lines.size()) break;
    std::size_t next = whole->find(text, static_cast<std::size_t>(lines[i + 1].data() - text.data()));
    if (next == std::string::npos) break;
    i = line_at(next);
  }
}

// The whole-text search finds the candidate lines; only they are cut out and numbered, by
// counting the boundaries up to each one.
void search_matches(const Search& search, const Matcher& re, const Matcher& whole, std::string_view text,
                    std::size_t hit, const Candidate& file, FileHits& hits) {
  if (text.empty()) return;  // no lines
  std::size_t start = 0, number = 1, len = 0;
  std::size_t end = next_boundary(text, 0, len);
  // Moves to the line holding `offset`: the last line starting at or before it (a boundary
  // at the very end starts no line).
  auto move_to = [&](std::size_t offset) {
    while (end + len <= offset && end + len < text.size()) {
      start = end + len;
      ++number;
      end = next_boundary(text, start, len);
    }
  };
  move_to(hit);
  long long count = 0;
  while (count < search.max_results) {
    std::string_view line = text.substr(start, end - start);
    if (re.search(line)) {
      ++count;
      put_line(hits.text, file.shown, number, ':', line);
      hits.ends.push_back(hits.text.size());
    }
    std::size_t next_start = end + len;
    if (next_start >= text.size()) break;
    std::size_t next = whole.find(text, next_start);
    if (next == std::string::npos) break;
    start = next_start;
    ++number;
    end = next_boundary(text, start, len);
    move_to(next);
  }
}

// What a scan of a large text in stretches found: whether it is valid UTF-8, whether it holds
// record separators, and the first whole-text match (npos when none; only looked for in valid
// text without separators).
struct Scan {
  bool valid = true;
  bool separators = false;
  std::size_t hit = std::string_view::npos;
};

// Scans a text of several stretches on as many threads. Each stretch ends just after a line
// feed, which always ends a line (alone or after a CR) and never lies inside a UTF-8 sequence,
// so validity is that of every stretch, and a line matching on its own lies whole in one
// stretch, where the whole-text search finds it as it does in the whole text.
Scan scan_in_stretches(const Regex& whole, std::string_view text) {
  std::vector<std::string_view> stretches;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = start + kStretch;
    if (end >= text.size()) {
      end = text.size();
    } else if (const void* lf = std::memchr(text.data() + end, '\n', text.size() - end)) {
      end = static_cast<std::size_t>(static_cast<const char*>(lf) - text.data()) + 1;
    } else {
      end = text.size();
    }
    stretches.push_back(text.substr(start, end - start));
    start = end;
  }
  std::vector<Scan> found(stretches.size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    Matcher m(whole);
    for (std::size_t i; (i = next.fetch_add(1)) < stretches.size();) {
      std::string_view piece = stretches[i];
      Scan& f = found[i];
      TextBytes bytes = text_bytes(piece);
      f.valid = bytes.ascii || text::valid_utf8(piece);
      f.separators = f.valid && bytes.separators;
      if (f.valid && !f.separators) {
        std::size_t at = m.find(piece);
        if (at != std::string_view::npos) f.hit = static_cast<std::size_t>(piece.data() - text.data()) + at;
      }
    }
  };
  std::vector<std::thread> helpers;
  unsigned threads = thread_count(stretches.size());
  for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(work);
  work();
  for (auto& t : helpers) t.join();
  Scan all;
  for (const auto& f : found) {
    all.valid = all.valid && f.valid;
    all.separators = all.separators || f.separators;
    if (all.hit == std::string_view::npos) all.hit = f.hit;
  }
  return all;
}

FileHits search_file(const Search& search, const Matcher& re, const Matcher* whole, const Candidate& file,
                     ReadBuffer& buf) {
  FileHits hits;
  OpenFile opened(file.abs);
  if (opened.fd < 0) return hits;
  if (whole && opened.size > kStretch && shows_no_line(opened, *search.whole)) return hits;
  if (!read_into(opened, buf)) return hits;
  std::string decoded;
  std::string_view text = buf.view();
  std::optional<Scan> scan;
  if (whole && text.size() > kStretch) scan = scan_in_stretches(*search.whole, text);
  bool valid = true, separators = false;
  if (scan) {
    valid = scan->valid;
    separators = scan->separators;
  } else {
    TextBytes bytes = text_bytes(text);
    valid = bytes.ascii || text::valid_utf8(text);
    separators = bytes.separators;
  }
  if (!valid) {
    text = decoded = text::decode_utf8_lossy(text);
    scan.reset();
    separators = has_record_separators(text);
  }
  // The separators U+001C to U+001E end lines here but not for the whole-text search.
  bool file_fast = whole && !separators;
  std::size_t hit = 0;
  if (file_fast && (hit = scan ? scan->hit : whole->find(text)) == std::string::npos) return hits;
  if (file_fast && search.context <= 0)
    search_matches(search, re, *whole, text, hit, file, hits);
  else
    search_lines(search, re, file_fast ? whole : nullptr, text, hit, file, hits);
  return hits;
}

// Searches the files in order on several threads and appends their hits to `out` in that
// order, stopping once `max_results` matching lines are found. Threads run at most a window
// of files ahead of the joining, so that memory stays bounded and little is read in vain after
// the last match. The threads and the joining only wait on each other when one of them is
// really ahead, so the common path takes no lock.
void search_in_order(const Search& search, const std::vector<Candidate>& files, OutputWriter& out,
                     long long& count) {
  if (search.max_results <= 0 || files.empty()) return;
  const std::size_t n = files.size();
  const unsigned threads = thread_count(n);
  const std::size_t window = 16 * static_cast<std::size_t>(threads);
  // Held threads are woken each time the window has moved by this much, not for every file: a
  // thread held for file i is woken at least once before file i is joined, and many tiny files
  // do not wake every held thread for each of them.
  const std::size_t wake_every = std::max<std::size_t>(1, window / 8);
  constexpr std::size_t kNobody = static_cast<std::size_t>(-1);
  std::vector<FileHits> results(n);
  std::unique_ptr<std::atomic<int>[]> ready(new std::atomic<int>[n]);
  for (std::size_t i = 0; i < n; ++i) ready[i].store(0, std::memory_order_relaxed);
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> joined{0};      // files whose hits are taken
  std::atomic<std::size_t> awaited{kNobody};  // the file the joining sleeps on
  std::atomic<int> moved{0};               // bumped when the window moves for held threads
  std::atomic<int> held{0};                // threads waiting for the window
  std::atomic<bool> stop{false};
  auto wake_held = [&] {
    moved.fetch_add(1);
    moved.notify_all();
  };
  auto work = [&] {
    Matcher re(search.line);
    std::optional<Matcher> whole;
    if (search.whole) whole.emplace(*search.whole);
    ReadBuffer buf;
    while (!stop.load(std::memory_order_relaxed)) {
      std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= n) return;
      while (i >= joined.load() + window && !stop.load()) {
        int seen = moved.load();
        held.fetch_add(1);
        if (i >= joined.load() + window && !stop.load()) moved.wait(seen);
        held.fetch_sub(1);
      }
      if (stop.load()) return;
      try {
        results[i] = search_file(search, re, whole ? &*whole : nullptr, files[i], buf);
      } catch (const std::exception&) {
        results[i] = {};  // passed over like a file that cannot be read
      }
      ready[i].store(1);
      if (awaited.load() == i) ready[i].notify_one();
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work);
  auto finish = [&] {
    stop.store(true);
    wake_held();
    for (auto& t : pool) t.join();
  };
  struct Finish {
    decltype(finish)& f;
    ~Finish() { f(); }  // also when writing the output fails
  } finish_on_exit{finish};
  // The files' hits joined in order, without the last newline: each newline goes out only
  // once more text follows it.
  bool newline_held = false;
  for (std::size_t k = 0; k < n; ++k) {
    if (!ready[k].load()) {
      awaited.store(k);
      while (!ready[k].load()) ready[k].wait(0);
      awaited.store(kNobody);
    }
    FileHits hits = std::move(results[k]);
    joined.store(k + 1);
    if ((k + 1) % wake_every == 0 && held.load() > 0) wake_held();
    std::size_t take = std::min<std::size_t>(hits.ends.size(), static_cast<std::size_t>(search.max_results - count));
    if (take) {
      if (newline_held) out.append("\n");
      out.append(std::string_view(hits.text).substr(0, hits.ends[take - 1] - 1));
      newline_held = true;
    }
    count += static_cast<long long>(take);
    if (count >= search.max_results) break;
  }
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
  if (!icase && plain_string(pattern)) {
    use_literal(re, pattern);
    if (fast) use_literal(whole, pattern);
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
    for (auto& f : list_files(resolved, confine))
      if (!name_filter || name_filter->matches(f.rel)) files.push_back({std::move(f.abs), std::move(f.rel)});
    // Every path starts with the searched folder, so the order of the shown paths is theirs.
    std::sort(files.begin(), files.end(), [](const Candidate& a, const Candidate& b) { return a.shown < b.shown; });
  } else {
    return ToolResult::fail("Path not found: " + resolved);
  }

  OutputWriter out(workspace);
  long long count = 0;
  search_in_order(Search{re, fast ? &whole : nullptr, context, max_results}, files, out, count);
  if (out.empty()) out.append("(no matches)");
  if (count >= max_results) out.append("\n\n... (truncated at " + std::to_string(max_results) + " matches)");
  return ToolResult::ok(out, std::to_string(count) + " matches for /" + pattern + "/", json{{"matches", count}});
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
