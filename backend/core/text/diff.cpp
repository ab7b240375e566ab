#include "core/text/diff.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

namespace velmora {
namespace {

constexpr std::size_t kContext = 3;
// Beyond this many differing lines the middle is reported as replaced whole: still a correct
// diff, without the quadratic cost of a minimal one on huge rewrites.
constexpr long kMaxEditDistance = 2000;

std::vector<std::string_view> split_keep_ends(std::string_view t) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < t.size()) {
    auto nl = t.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(t.substr(start));
      break;
    }
    lines.push_back(t.substr(start, nl - start + 1));
    start = nl + 1;
  }
  return lines;
}

enum class Tag { Equal, Delete, Insert };
struct Op {
  Tag tag;
  std::size_t i1, i2, j1, j2;  // a[i1, i2) and b[j1, j2)
};

using Lines = std::vector<std::string_view>;

// Myers' greedy shortest edit script on a[la, ha) and b[lb, hb). The trace keeps only the
// 2d+1 live diagonals of each round.
void myers(const Lines& a, const Lines& b, std::size_t la, std::size_t ha, std::size_t lb,
           std::size_t hb, std::vector<Op>& ops) {
  const long n = static_cast<long>(ha - la), m = static_cast<long>(hb - lb);
  auto replace_whole = [&] {
    if (n) ops.push_back({Tag::Delete, la, ha, lb, lb});
    if (m) ops.push_back({Tag::Insert, ha, ha, lb, hb});
  };
  if (n == 0 || m == 0) {
    replace_whole();
    return;
  }
  const long limit = std::min(n + m, kMaxEditDistance);
  std::vector<long> v(2 * static_cast<std::size_t>(limit) + 3, 0);
  const long off = limit + 1;
  std::vector<std::vector<long>> trace;  // trace[d][k + d] = furthest x on diagonal k after round d
  long d_end = -1;
  for (long d = 0; d <= limit && d_end < 0; ++d) {
    for (long k = -d; k <= d; k += 2) {
      long x = (k == -d || (k != d && v[k - 1 + off] < v[k + 1 + off])) ? v[k + 1 + off]
                                                                        : v[k - 1 + off] + 1;
      long y = x - k;
      while (x < n && y < m && a[la + x] == b[lb + y]) ++x, ++y;
      v[k + off] = x;
      if (x >= n && y >= m) d_end = d;
    }
    trace.emplace_back(v.begin() + (off - d), v.begin() + (off + d + 1));
  }
  if (d_end < 0) {
    replace_whole();
    return;
  }
  auto at = [&](long d, long k) { return trace[static_cast<std::size_t>(d)][static_cast<std::size_t>(k + d)]; };
  std::vector<Op> rev;
  long x = n, y = m;
  for (long d = d_end; d > 0; --d) {
    long k = x - y;
    bool down = k == -d || (k != d && at(d - 1, k - 1) < at(d - 1, k + 1));
    long pk = down ? k + 1 : k - 1;
    long px = at(d - 1, pk), py = px - pk;
    // Snake back to the point reached by the single edit of this round.
    long sx = down ? px : px + 1;
    while (x > sx) {
      --x, --y;
      rev.push_back({Tag::Equal, la + x, la + x + 1, lb + y, lb + y + 1});
    }
    if (down) rev.push_back({Tag::Insert, la + px, la + px, lb + py, lb + py + 1});
    else rev.push_back({Tag::Delete, la + px, la + px + 1, lb + py, lb + py});
    x = px, y = py;
  }
  while (x > 0) {
    --x, --y;
    rev.push_back({Tag::Equal, la + x, la + x + 1, lb + y, lb + y + 1});
  }
  ops.insert(ops.end(), rev.rbegin(), rev.rend());
}

// Joins neighbouring equal runs and turns each stretch of changes between two equal runs into
// one deletion followed by one insertion, so hunks read the "-" lines first.
std::vector<Op> merge(const std::vector<Op>& ops) {
  std::vector<Op> out;
  bool pending = false;
  Op block{Tag::Delete, 0, 0, 0, 0};
  auto flush = [&] {
    if (!pending) return;
    if (block.i1 != block.i2) out.push_back({Tag::Delete, block.i1, block.i2, block.j1, block.j1});
    if (block.j1 != block.j2) out.push_back({Tag::Insert, block.i2, block.i2, block.j1, block.j2});
    pending = false;
  };
  for (const auto& op : ops) {
    if (op.i1 == op.i2 && op.j1 == op.j2) continue;
    if (op.tag != Tag::Equal) {
      if (!pending) block = {Tag::Delete, op.i1, op.i2, op.j1, op.j2};
      block.i2 = op.i2;
      block.j2 = op.j2;
      pending = true;
      continue;
    }
    flush();
    if (!out.empty() && out.back().tag == Tag::Equal && out.back().i2 == op.i1) {
      out.back().i2 = op.i2;
      out.back().j2 = op.j2;
    } else {
      out.push_back(op);
    }
  }
  flush();
  return out;
}

// Hunk range: first line (from 1) and, unless the length is 1, ",length"; an empty range gives
// the line before it.
std::string range(std::size_t start, std::size_t stop) {
  std::size_t first = start + 1, len = stop - start;
  if (len == 1) return std::to_string(first);
  if (len == 0) --first;
  return std::to_string(first) + "," + std::to_string(len);
}

void append_line(std::string& out, char mark, std::string_view line) {
  out += mark;
  out += line;
  if (line.empty() || line.back() != '\n') out += "\n\\ No newline at end of file\n";
}

}  // namespace

std::string generate_unified_diff(const std::string& old_text, const std::string& new_text,
                                  const std::string& file_name) {
  const Lines a = split_keep_ends(old_text);
  const Lines b = split_keep_ends(new_text);
  if (a == b) return "";

  // Common head and tail are cut off first; most edits touch a small middle.
  std::size_t pre = 0;
  while (pre < a.size() && pre < b.size() && a[pre] == b[pre]) ++pre;
  std::size_t suf = 0;
  while (suf < a.size() - pre && suf < b.size() - pre &&
         a[a.size() - 1 - suf] == b[b.size() - 1 - suf])
    ++suf;

  std::vector<Op> ops;
  if (pre) ops.push_back({Tag::Equal, 0, pre, 0, pre});
  myers(a, b, pre, a.size() - suf, pre, b.size() - suf, ops);
  if (suf) ops.push_back({Tag::Equal, a.size() - suf, a.size(), b.size() - suf, b.size()});
  ops = merge(ops);

  // Group the changes into hunks: equal runs longer than twice the context split hunks.
  std::vector<std::vector<Op>> hunks;
  std::vector<Op> cur;
  for (std::size_t idx = 0; idx < ops.size(); ++idx) {
    Op op = ops[idx];
    if (op.tag != Tag::Equal) {
      cur.push_back(op);
      continue;
    }
    std::size_t len = op.i2 - op.i1;
    bool first = idx == 0, last = idx + 1 == ops.size();
    if (first) {
      std::size_t keep = std::min(len, kContext);
      cur.push_back({Tag::Equal, op.i2 - keep, op.i2, op.j2 - keep, op.j2});
    } else if (last) {
      std::size_t keep = std::min(len, kContext);
      cur.push_back({Tag::Equal, op.i1, op.i1 + keep, op.j1, op.j1 + keep});
    } else if (len > 2 * kContext) {
      cur.push_back({Tag::Equal, op.i1, op.i1 + kContext, op.j1, op.j1 + kContext});
      hunks.push_back(std::move(cur));
      cur.clear();
      cur.push_back({Tag::Equal, op.i2 - kContext, op.i2, op.j2 - kContext, op.j2});
    } else {
      cur.push_back(op);
    }
  }
  if (!cur.empty()) hunks.push_back(std::move(cur));

  std::string out = "--- a/" + file_name + "\n+++ b/" + file_name + "\n";
  for (const auto& h : hunks) {
    std::size_t i1 = h.front().i1, i2 = h.back().i2, j1 = h.front().j1, j2 = h.back().j2;
    out += "@@ -" + range(i1, i2) + " +" + range(j1, j2) + " @@\n";
    for (const auto& op : h) {
      if (op.tag == Tag::Equal) {
        for (std::size_t i = op.i1; i < op.i2; ++i) append_line(out, ' ', a[i]);
      } else if (op.tag == Tag::Delete) {
        for (std::size_t i = op.i1; i < op.i2; ++i) append_line(out, '-', a[i]);
      } else {
        for (std::size_t j = op.j1; j < op.j2; ++j) append_line(out, '+', b[j]);
      }
    }
  }
  return out;
}

}  // namespace velmora
