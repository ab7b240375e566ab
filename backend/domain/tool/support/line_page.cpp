#include "domain/tool/support/line_page.hpp"

#include "domain/tool/support/file_io.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmora::tool_io {

namespace {

constexpr std::size_t kBlock = 64;
constexpr std::size_t kSpan = 4096;

// The number of LF bytes in the kSpan bytes at p.
inline long long count_lf(const char* p) {
#if defined(__SSE2__)
  const __m128i nl = _mm_set1_epi8('\n');
  const __m128i zero = _mm_setzero_si128();
  long long total = 0;
  for (std::size_t i = 0; i < kSpan;) {
    // Byte counters take at most 255 steps before they are summed.
    __m128i acc = zero;
    std::size_t lim = std::min(kSpan, i + 255 * 16);
    for (; i < lim; i += 16)
      acc = _mm_sub_epi8(acc, _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), nl));
    __m128i sum = _mm_sad_epu8(acc, zero);
    total += _mm_cvtsi128_si32(sum) + _mm_extract_epi16(sum, 4);
  }
  return total;
#else
  long long total = 0;
  for (std::size_t i = 0; i < kSpan; ++i) total += p[i] == '\n';
  return total;
#endif
}

struct Masks {
  std::uint64_t lf = 0;
  std::uint64_t cr = 0;
};

// Bit i set where p[i] is LF (lf) or CR (cr), for the 64 bytes at p.
inline Masks block_masks(const char* p) {
  Masks m;
#if defined(__SSE2__)
  const __m128i nl = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  for (int k = 0; k < 4; ++k) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    m.lf |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, nl))))
            << (16 * k);
    m.cr |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, cr))))
            << (16 * k);
  }
#else
  for (std::size_t i = 0; i < kBlock; ++i) {
    if (p[i] == '\n') m.lf |= std::uint64_t{1} << i;
    if (p[i] == '\r') m.cr |= std::uint64_t{1} << i;
  }
#endif
  return m;
}

// Walks the bytes piece by piece, counting lines and keeping those of the page.
class Pager {
 public:
  Pager(long long first, long long count, std::size_t keep)
      : first_(first),
        end_(count <= 0 ? first
                        : (first > std::numeric_limits<long long>::max() - count ? std::numeric_limits<long long>::max()
                                                                                 : first + count)),
        keep_(keep) {}

  // Starts in the middle of the file: `line` lines end before this point and the line being read
  // has begun.
  void resume_at(long long line) {
    line_ = line;
    line_open_ = true;
  }
  bool page_complete() const { return line_ >= end_; }

  void feed(const char* p, std::size_t n) {
    std::size_t i = 0;
    if (prev_cr_) {
      prev_cr_ = false;
      if (n > 0 && p[0] == '\n') i = 1;  // the LF of a CR LF split between two pieces
    }
    while (i < n) {
      bool in_page = line_ >= first_ && line_ < end_;
      // Outside the page, spans without a CR are counted at once.
      if (!in_page && i + kSpan < n && !std::memchr(p + i, '\r', kSpan)) {
        long long ends = count_lf(p + i);
        if (line_ >= end_ || line_ + ends < first_) {
          line_ += ends;
          line_open_ = ends == 0 || p[i + kSpan - 1] != '\n';
          i += kSpan;
          continue;
        }
      }
      // Otherwise by blocks: every LF ends a line, and so does
      // every CR not followed by an LF (a CR LF counts at its LF). The byte after the block must
      // be at hand to tell.
      if (!in_page && i + kBlock < n) {
        Masks m = block_masks(p + i);
        std::uint64_t lone_cr = m.cr & ~(m.lf >> 1);
        if ((lone_cr >> 63) && p[i + kBlock] == '\n') lone_cr &= ~(std::uint64_t{1} << 63);
        long long ends = __builtin_popcountll(m.lf) + __builtin_popcountll(lone_cr);
        if (line_ >= end_ || line_ + ends < first_) {
          line_ += ends;
          char last = p[i + kBlock - 1];
          if (ends > 0 || last == '\r') line_open_ = last != '\n' && last != '\r';
          else line_open_ = true;
          i += kBlock;
          continue;
        }
      }
      char c = p[i];
      if (c == '\n' || c == '\r') {
        end_line(in_page);
        if (c == '\r') {
          if (i + 1 < n) {
            if (p[i + 1] == '\n') ++i;
          } else {
            prev_cr_ = true;
          }
        }
        ++i;
        continue;
      }
      // A run of line text up to the next line end.
      std::size_t j = i + 1;
      while (j < n && p[j] != '\n' && p[j] != '\r') ++j;
      if (in_page) {
        std::size_t room = keep_ > current_.size() ? keep_ - current_.size() : 0;
        std::size_t take = std::min(room, j - i);
        current_.append(p + i, take);
        if (take < j - i) current_cut_ = true;
      }
      line_open_ = true;
      i = j;
    }
  }

  LinePage finish() {
    if (line_open_) end_line(line_ >= first_ && line_ < end_);
    page_.total = line_;
    return std::move(page_);
  }

  // The page once it is complete, with the total counted elsewhere.
  LinePage take(long long total) {
    page_.total = total;
    return std::move(page_);
  }

 private:
  void end_line(bool in_page) {
    if (in_page) {
      page_.lines.push_back(std::move(current_));
      page_.cut.push_back(current_cut_);
      current_.clear();
      current_cut_ = false;
    }
    ++line_;
    line_open_ = false;
  }

  long long first_, end_;
  std::size_t keep_;
  long long line_ = 0;      // index of the line being read
  bool line_open_ = false;  // the line being read has at least one byte
  bool prev_cr_ = false;    // the last piece ended with a CR
  std::string current_;
  bool current_cut_ = false;
  LinePage page_;
};


// Line ends (LF, and CR not followed by LF) in n bytes; `next` is the byte after them, or -1.
long long count_ends(const char* p, std::size_t n, int next) {
  long long ends = 0;
  std::size_t i = 0;
  for (; i + kSpan <= n; i += kSpan) ends += count_lf(p + i);
  for (; i < n; ++i) ends += p[i] == '\n';
  const char* end = p + n;
  for (const char* q = p; (q = static_cast<const char*>(std::memchr(q, '\r', static_cast<std::size_t>(end - q)))); ++q) {
    int after = q + 1 < end ? static_cast<unsigned char>(q[1]) : next;
    if (after != '\n') ++ends;
  }
  return ends;
}

// Reads up to n bytes at `offset`; fewer only at the end of the file.
std::size_t read_at(int fd, char* buf, std::size_t n, off_t offset, const std::string& path) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf + got, n - got, offset + static_cast<off_t>(got));
    if (r > 0) {
      got += static_cast<std::size_t>(r);
      continue;
    }
    if (r == 0) break;
    if (errno == EINTR) continue;
    throw std::system_error(errno, std::generic_category(), path);
  }
  return got;
}

struct Region {
  off_t begin = 0, end = 0;
  long long ends = 0;
  std::exception_ptr error;
};

// Counts the line ends of [r.begin, r.end) in pieces.
void count_region(int fd, Region& r, const std::string& path) {
  try {
    auto buf = std::make_unique<char[]>(kLinePageChunk + 1);
    for (off_t at = r.begin; at < r.end;) {
      std::size_t want = static_cast<std::size_t>(std::min<off_t>(r.end - at, kLinePageChunk));
      // One byte more tells whether a CR at the end is followed by an LF.
      std::size_t got = read_at(fd, buf.get(), want + 1, at, path);
      if (got == 0) break;
      std::size_t n = std::min(got, want);
      r.ends += count_ends(buf.get(), n, got > n ? static_cast<unsigned char>(buf[n]) : -1);
      at += static_cast<off_t>(n);
      if (n < want) break;  // the file got shorter
    }
  } catch (...) {
    r.error = std::current_exception();
  }
}

// Files from this size on are counted by several threads.
constexpr off_t kParallelSize = 8 * 1024 * 1024;

void feed_from(int fd, Pager& pager, off_t from, const std::string& path) {
  auto buf = std::make_unique<char[]>(kLinePageChunk);
  for (off_t at = from;;) {
    std::size_t got = read_at(fd, buf.get(), kLinePageChunk, at, path);
    if (got == 0) return;
    pager.feed(buf.get(), got);
    if (pager.page_complete()) return;
    at += static_cast<off_t>(got);
  }
}

}  // namespace

LinePage read_line_page(const std::string& path, long long first, long long count, std::size_t keep_bytes) {
  int fd = open_regular(path);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  off_t size = ::fstat(fd, &st) == 0 ? st.st_size : 0;
  Pager pager(first, count, keep_bytes);
  unsigned threads = std::min(8u, std::max(1u, std::thread::hardware_concurrency()));
  if (size < kParallelSize || threads == 1) {
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    auto buf = std::make_unique<char[]>(kLinePageChunk);
    while (true) {
      ssize_t n = ::read(fd, buf.get(), kLinePageChunk);
      if (n > 0) {
        pager.feed(buf.get(), static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) break;
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), path);
    }
    return pager.finish();
  }

  // A large file: the line ends of its regions are counted in parallel (the count of a region
  // does not depend on the others), then the page is read from the region where it begins.
  std::vector<Region> regions(threads);
  for (unsigned k = 0; k < threads; ++k) {
    regions[k].begin = size / threads * k;
    regions[k].end = k + 1 == threads ? std::numeric_limits<off_t>::max() : size / threads * (k + 1);
  }
  {
    std::vector<std::thread> pool;
    for (unsigned k = 1; k < threads; ++k) pool.emplace_back([&, k] { count_region(fd, regions[k], path); });
    count_region(fd, regions[0], path);
    for (auto& t : pool) t.join();
  }
  long long ends = 0;
  for (auto& r : regions) {
    if (r.error) std::rethrow_exception(r.error);
    ends += r.ends;
  }
  // The last line counts when the file does not end with a line end.
  char last = 0;
  off_t now = ::fstat(fd, &st) == 0 ? st.st_size : size;
  bool open_end = now > 0 && read_at(fd, &last, 1, now - 1, path) == 1 && last != '\n' && last != '\r';
  long long total = ends + (open_end ? 1 : 0);

  // Line `first` begins after the first-th line end: in the first region whose ends reach it.
  std::size_t k = 0;
  long long before = 0;
  if (first > 0) {
    while (k + 1 < regions.size() && before + regions[k].ends < first) before += regions[k++].ends;
  }
  if (k > 0 || before > 0) pager.resume_at(before);
  feed_from(fd, pager, regions[k].begin, path);
  if (!pager.page_complete()) return pager.finish();
  return pager.take(total);
}

}  // namespace velmora::tool_io
