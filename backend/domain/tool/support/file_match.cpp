/*
 * Matches relative paths against glob patterns and lists the files below a folder. A GlobPattern
 * keeps its components; matches checks a whole path and may_match_below checks a folder prefix so
 * walks can prune. read_folder reads one folder. walk_dir recurses depth-first on one thread, and
 * list_files shares a queue of folders among up to 16 threads.
 */
#include "domain/tool/support/file_match.hpp"

#include "domain/workspace/paths.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace velmora {
namespace {

// Empty pieces are dropped, so "a//b/" and "/a/b" both give ["a", "b"].
std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// Matches a bracket expression at p[i] == '['; returns the index after it, or npos when the
// bracket is not closed (then '[' is a literal).
std::size_t match_bracket(std::string_view p, std::size_t i, unsigned char c, bool& matched) {
  std::size_t j = i + 1;
  bool negate = false;
  if (j < p.size() && (p[j] == '!' || p[j] == '^')) {
    negate = true;
    ++j;
  }
  bool any = false;
  bool first = true;
  // A "]" right after "[" or "[!" is a member of the set, not its end, so "[]a]" matches "]" or
  // "a".
  while (j < p.size() && (p[j] != ']' || first)) {
    first = false;
    unsigned char lo = static_cast<unsigned char>(p[j]);
    // "a-z" is a range unless the "-" comes just before the closing "]", where it is a literal.
    if (j + 2 < p.size() && p[j + 1] == '-' && p[j + 2] != ']') {
      unsigned char hi = static_cast<unsigned char>(p[j + 2]);
      if (lo <= c && c <= hi) any = true;
      j += 3;
    } else {
      if (lo == c) any = true;
      ++j;
    }
  }
  // Without a closing "]" the caller treats the "[" as an ordinary character.
  if (j >= p.size()) return std::string_view::npos;
  matched = any != negate;
  return j + 1;
}

}  // namespace

// Iterative matching with one backtracking point for the last "*", as fnmatch does. Works on
// bytes; "?" and sets take one byte, which suits the ASCII names patterns usually hold.
bool match_component(std::string_view p, std::string_view s) {
  std::size_t pi = 0, si = 0;
  std::optional<std::size_t> star_p, star_s;
  while (si < s.size()) {
    if (pi < p.size()) {
      char pc = p[pi];
      if (pc == '*') {
        // Records the retry point: the pattern just after "*" and the name position it is tried
        // at.
        star_p = ++pi;
        star_s = si;
        continue;
      }
      if (pc == '?') {
        // One character: a whole UTF-8 sequence.
        ++pi;
        ++si;
        while (si < s.size() && (static_cast<unsigned char>(s[si]) & 0xC0) == 0x80) ++si;
        continue;
      }
      if (pc == '[') {
        bool m = false;
        auto next = match_bracket(p, pi, static_cast<unsigned char>(s[si]), m);
        if (next != std::string_view::npos) {
          if (m) {
            pi = next;
            ++si;
            continue;
          }
        } else if (s[si] == '[') {
          ++pi;
          ++si;
          continue;
        }
      } else if (pc == s[si]) {
        ++pi;
        ++si;
        continue;
      }
    }
    // On a mismatch the last "*" swallows one more byte and matching restarts after it; with no
    // "*" the match fails. Example: "*.c" against "a.b.c" retries at "b.c" and ".c" until ".c"
    // matches.
    if (!star_p) return false;
    pi = *star_p;
    si = ++*star_s;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

GlobPattern::GlobPattern(std::string_view pattern) {
  if (pattern.empty()) throw std::invalid_argument("Unacceptable pattern: ''");
  if (pattern.front() == '/') throw std::invalid_argument("Non-relative patterns are unsupported");
  for (auto part : split(pattern)) {
    if (part == ".") continue;
    if (part == "**" && !parts_.empty() && parts_.back() == "**") continue;
    parts_.emplace_back(part);
  }
  if (parts_.empty()) throw std::invalid_argument("Unacceptable pattern: '" + std::string(pattern) + "'");
}

namespace {
bool match_parts(const std::vector<std::string>& parts, std::size_t pi,
                 const std::vector<std::string_view>& names, std::size_t ni) {
  while (pi < parts.size()) {
    if (parts[pi] == "**") {
      for (std::size_t k = ni; k <= names.size(); ++k)
        if (match_parts(parts, pi + 1, names, k)) return true;
      return false;
    }
    if (ni >= names.size() || !match_component(parts[pi], names[ni])) return false;
    ++pi;
    ++ni;
  }
  return ni == names.size();
}

// Whether the folders `names` can be a prefix of a matching path.
bool prefix_ok(const std::vector<std::string>& parts, std::size_t pi,
               const std::vector<std::string_view>& names, std::size_t ni) {
  if (ni == names.size()) return pi < parts.size();
  if (pi >= parts.size()) return false;
  // "**" can absorb any deeper folders, so everything below passes.
  if (parts[pi] == "**") return true;
  if (!match_component(parts[pi], names[ni])) return false;
  return prefix_ok(parts, pi + 1, names, ni + 1);
}
}  // namespace

bool GlobPattern::matches(std::string_view relative_path) const {
  return match_parts(parts_, 0, split(relative_path), 0);
}

bool GlobPattern::may_match_below(std::string_view relative_dir) const {
  return prefix_ok(parts_, 0, split(relative_dir), 0);
}

namespace {
// Reads one folder in directory order: file(abs, rel) for each regular file and each link to
// one (unless it leads out of the confinement; links to folders are not followed), and
// folder(rel) for each sub-folder. A false return from `file` stops; false when stopped.
// Unreadable folders are skipped.
template <class File, class Folder>
bool read_folder(const std::string& abs, const std::string& rel,
                 const std::optional<std::string>& confine, File&& file, Folder&& folder) {
  DIR* dir = ::opendir(abs.c_str());
  // A folder that cannot be opened counts as read with nothing in it, and the walk goes on.
  if (!dir) return true;
  bool go_on = true;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // No second "/" is added when the root already ends in one.
    std::string child_abs = abs + (abs.back() == '/' ? "" : "/") + std::string(name);
    std::string child_rel = rel.empty() ? std::string(name) : rel + "/" + std::string(name);
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN || type == DT_LNK) {
      struct stat st;
      // stat follows the link: only links whose target is a regular file, inside the confinement
      // when there is one, are reported. Links to folders are never descended.
      if (type == DT_LNK) {
        if (::stat(child_abs.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            (!confine || is_within(resolve_path(child_abs), *confine))) {
          if (!file(child_abs, child_rel)) {
            go_on = false;
            break;
          }
        }
        continue;
      }
      if (::lstat(child_abs.c_str(), &st) != 0) continue;
      // Sockets, FIFOs and devices fall to DT_UNKNOWN and are skipped below.
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_DIR) {
      folder(std::move(child_rel));
      continue;
    }
    if (type == DT_REG && !file(child_abs, child_rel)) {
      go_on = false;
      break;
    }
  }
  ::closedir(dir);
  return go_on;
}

std::string child_path(const std::string& abs, const std::string& rel, const std::string& child_rel) {
  // Removes the parent's relative prefix and its "/": with abs "/w/a", rel "a" and child_rel "a/b"
  // this gives "/w/a/b".
  return abs + (abs.back() == '/' ? "" : "/") + child_rel.substr(rel.empty() ? 0 : rel.size() + 1);
}

bool walk_dir(const std::string& abs, const std::string& rel,
              const std::function<bool(const std::string&, const std::string&)>& visit,
              const std::function<bool(const std::string&)>& descend,
              const std::optional<std::string>& confine) {
  // Sub-folders are collected and visited only after read_folder has closed this folder, so the
  // recursion keeps one directory handle open at a time.
  std::vector<std::string> subdirs;
  auto below = [&](std::string child_rel) { subdirs.push_back(std::move(child_rel)); };
  if (!read_folder(abs, rel, confine, visit, below)) return false;
  for (auto& child_rel : subdirs) {
    // A folder rejected by descend is skipped with its whole subtree.
    if (descend && !descend(child_rel)) continue;
    if (!walk_dir(child_path(abs, rel, child_rel), child_rel, visit, descend, confine)) return false;
  }
  return true;
}
}  // namespace

void walk_files(const std::string& root,
                const std::function<bool(const std::string&, const std::string&)>& visit,
                const std::function<bool(const std::string&)>& descend,
                const std::optional<std::string>& confine) {
  walk_dir(root, "", visit, descend, confine);
}

std::vector<FoundFile> list_files(const std::string& root, const std::optional<std::string>& confine) {
  using Folder = std::pair<std::string, std::string>;  // absolute and relative path
  std::vector<FoundFile> all;
  std::deque<Folder> folders{{root, ""}};
  // Reads a folder: its files into `files`, its sub-folders into `more`.
  auto read = [&confine](const Folder& folder, std::vector<FoundFile>& files, auto& more) {
    const auto& [abs, rel] = folder;
    read_folder(
        abs, rel, confine,
        [&](const std::string& a, const std::string& r) {
          files.push_back({a, r});
          return true;
        },
        [&, &abs = abs, &rel = rel](std::string child_rel) {
          more.emplace_back(child_path(abs, rel, child_rel), std::move(child_rel));
        });
  };
  // The first folders on this thread alone: a small tree needs no other.
  constexpr std::size_t kEnoughToShare = 8;
  // Breadth-first on the calling thread until 8 folders are pending; a tree that runs out first
  // returns without starting any thread.
  while (!folders.empty() && folders.size() < kEnoughToShare) {
    Folder folder = std::move(folders.front());
    folders.pop_front();
    read(folder, all, folders);
  }
  if (folders.empty()) return all;

  std::mutex mu;
  std::condition_variable changed;
  // An empty queue is not the end while some folder is still being read, because that read may
  // queue more folders.
  std::size_t reading = 0;  // folders taken and not yet read
  auto work = [&] {
    std::vector<FoundFile> found;
    std::vector<Folder> below;
    std::unique_lock lock(mu);
    for (;;) {
      // Waits until there is work, or until the queue is empty and nobody is reading, which ends
      // every worker.
      changed.wait(lock, [&] { return !folders.empty() || reading == 0; });
      if (folders.empty()) break;
      Folder folder = std::move(folders.back());
      folders.pop_back();
      ++reading;
      // The folder is read without the lock, so threads read folders in parallel.
      lock.unlock();
      read(folder, found, below);
      lock.lock();
      --reading;
      for (auto& f : below) folders.push_back(std::move(f));
      below.clear();
      // notify_all wakes waiters both for the new folders and for the final empty state.
      changed.notify_all();
    }
    // The lock is still held after the loop, so the per-thread results are merged into `all` one
    // thread at a time.
    all.insert(all.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  };
  std::vector<std::thread> helpers;
  // Between 1 and 16 threads; hardware_concurrency may report 0, hence the max with 1.
  const unsigned threads = std::min(std::max(1u, std::thread::hardware_concurrency()), 16u);
  // t starts at 1 because the calling thread is also a worker.
  for (unsigned t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      // If a thread cannot be started, the threads that already exist share the whole tree.
      break;  // fewer threads read the folders
    }
  }
  work();
  for (auto& t : helpers) t.join();
  return all;
}

}  // namespace velmora
