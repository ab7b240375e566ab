/*
 * Turns paths into absolute, link-free forms by walking them component by component and following
 * symbolic links, and confines tool paths to a workspace by comparing resolved components. Reads
 * anchor relative paths at the workspace itself, writes at its velmora_written subfolder, and
 * validate_cwd applies the same check to a working folder. permission_forms lists the spellings of
 * one path that permission rules can match: lexical, resolved, and relative to the workspace
 * roots.
 */
#include "domain/workspace/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <vector>

namespace velmora {
namespace fs = std::filesystem;

namespace {

// Repeated and trailing slashes give no empty parts ("/a//b/" gives {"a", "b"}), and the leading
// slash is dropped, so absolute and relative spellings split alike.
std::vector<std::string> split_components(const std::string& p) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : p) {
    if (c == '/') {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// The result is always absolute: an empty list gives the root.
std::string join_components(const std::vector<std::string>& parts) {
  if (parts.empty()) return "/";
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out;
}

// readlink neither ends the text with NUL nor reports a cut, so a result that fills the buffer may
// be cut, and the buffer doubles until the target fits with room to spare.
std::optional<std::string> read_link(const std::string& p) {
  std::vector<char> buf(256);
  for (;;) {
    ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), n);
    buf.resize(buf.size() * 2);
  }
}

bool has_workspace(const std::optional<std::string>& ws) {
  return ws && !ws->empty();
}

// An empty base returns `rel` as it is.
std::string join(const std::string& base, const std::string& rel) {
  if (base.empty()) return rel;
  if (base.back() == '/') return base + rel;
  return base + "/" + rel;
}

}  // namespace

WorkspaceViolation::WorkspaceViolation(std::string p, std::string ws)
    : std::runtime_error("Access denied: '" + p + "' is outside the workspace directory '" + ws +
                         "'"),
      path(std::move(p)),
      workspace(std::move(ws)) {}

InvalidPath::InvalidPath() : std::invalid_argument("Invalid path: contains a NUL byte") {}

std::string resolve_path(const std::string& input) {
  // A NUL would end the C string early and lstat would check another path.
  if (input.find('\0') != std::string::npos) throw InvalidPath();
  std::string start = input;
  if (start.empty() || start.front() != '/') start = join(fs::current_path().string(), start);

  // Components still to walk, front first; a link's target is pushed in front of the rest.
  std::deque<std::string> rest;
  for (auto& c : split_components(start)) rest.push_back(std::move(c));
  std::vector<std::string> resolved;
  int hops = 0;
  bool gave_up = false;  // a link loop: the rest is joined as it is

  while (!rest.empty()) {
    std::string name = std::move(rest.front());
    rest.pop_front();
    if (name == ".") continue;
    // Links before ".." are already resolved, so ".." leaves the link's target as the system does,
    // and ".." at the root stays at the root.
    if (name == "..") {
      if (!resolved.empty()) resolved.pop_back();
      continue;
    }
    resolved.push_back(name);
    if (gave_up) continue;
    std::string current = join_components(resolved);
    struct stat st {};
    // A missing component is kept as written, so a path to a file not yet created still resolves.
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    // After 40 links the walk stops following any and keeps the remaining components as written.
    if (++hops > 40) {
      gave_up = true;
      continue;
    }
    auto target = read_link(current);
    // A link that cannot be read is kept as a plain component.
    if (!target) continue;
    // The link's name is replaced by its target: relative against the link's folder, absolute from
    // the root. Pushing the parts in reverse keeps their order: /a/l pointing to "x/y" with {"z"}
    // left gives resolved {a} and rest {x, y, z}.
    resolved.pop_back();
    if (!target->empty() && target->front() == '/') resolved.clear();
    auto parts = split_components(*target);
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) rest.push_front(*it);
  }
  return join_components(resolved);
}

// Whole components are compared, so "/work" does not contain "/workshop"; a path equal to the
// workspace counts as within.
bool is_within(const std::string& resolved_path, const std::string& resolved_workspace) {
  auto p = split_components(resolved_path);
  auto w = split_components(resolved_workspace);
  if (w.size() > p.size()) return false;
  for (std::size_t i = 0; i < w.size(); ++i)
    if (p[i] != w[i]) return false;
  return true;
}

std::string resolve_and_validate(const std::string& file_path,
                                 const std::optional<std::string>& workspace) {
  if (!has_workspace(workspace)) return resolve_path(file_path);
  std::string ws = resolve_path(*workspace);
  bool absolute = !file_path.empty() && file_path.front() == '/';
  // A relative path is joined to the workspace as spelled; both spellings resolve to the same
  // place.
  std::string resolved = resolve_path(absolute ? file_path : join(*workspace, file_path));
  if (!is_within(resolved, ws)) throw WorkspaceViolation(resolved, ws);
  return resolved;
}

std::string resolve_for_write(const std::string& file_path,
                              const std::optional<std::string>& workspace) {
  if (!has_workspace(workspace)) return resolve_path(file_path);
  std::string ws = resolve_path(*workspace);
  bool absolute = !file_path.empty() && file_path.front() == '/';
  std::string resolved =
      resolve_path(absolute ? file_path : join(join(ws, "velmora_written"), file_path));
  if (!is_within(resolved, ws)) throw WorkspaceViolation(resolved, ws);
  return resolved;
}

std::optional<std::string> validate_cwd(const std::optional<std::string>& cwd,
                                        const std::optional<std::string>& workspace) {
  // Without a workspace the cwd is returned unresolved; an empty cwd falls back to the workspace
  // string, also unresolved.
  if (!has_workspace(workspace)) return cwd;
  if (!cwd || cwd->empty()) return workspace;
  std::string ws = resolve_path(*workspace);
  // A relative cwd is resolved against the process's current folder, not the workspace.
  std::string resolved = resolve_path(*cwd);
  if (!is_within(resolved, ws)) throw WorkspaceViolation(resolved, ws);
  return resolved;
}

namespace {

// Absolute, with "." and ".." dropped, links left as they are.
std::string normalise_lexically(const std::string& path) {
  std::vector<std::string> out;
  for (auto& c : split_components(path)) {
    if (c == ".") continue;
    if (c == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(std::move(c));
  }
  return join_components(out);
}

// Gives "" when the path is the root, and add() drops that, so the root itself has no relative
// form.
std::optional<std::string> relative_to(const std::string& path, const std::string& root) {
  if (!is_within(path, root)) return std::nullopt;
  auto p = split_components(path);
  auto r = split_components(root);
  std::string out;
  for (std::size_t i = r.size(); i < p.size(); ++i) out += (out.empty() ? "" : "/") + p[i];
  return out;
}

}  // namespace

std::vector<std::string> permission_forms(const std::string& path, const std::optional<std::string>& workspace,
                                          bool write_side) {
  std::vector<std::string> forms;
  auto add = [&](const std::string& f) {
    if (!f.empty() && std::find(forms.begin(), forms.end(), f) == forms.end()) forms.push_back(f);
  };
  if (path.find('\0') != std::string::npos) return {path};  // the tool refuses it
  std::string base = fs::current_path().string();
  std::vector<std::string> roots;
  if (has_workspace(workspace)) {
    const std::string& ws = *workspace;
    // Two roots: the workspace as spelled (absolute, normalised, links kept) and resolved. The
    // write side anchors relative paths under the resolved root's velmora_written, the read side
    // under the spelled root.
    roots = {normalise_lexically(ws.front() == '/' ? ws : join(base, ws)), resolve_path(ws)};
    base = write_side ? join(roots.back(), "velmora_written") : roots.front();
  }
  bool absolute = !path.empty() && path.front() == '/';
  std::string joined = absolute ? path : join(base, path);
  std::string lexical = normalise_lexically(joined);
  std::string real = resolve_path(joined);  // where the tool will really go
  // With workspace "/ws" (no links) and "a.txt" on the read side, lexical and real are both
  // "/ws/a.txt", so the forms are {"/ws/a.txt", "a.txt"}.
  add(lexical);
  add(real);
  for (const auto& root : roots) {
    if (auto rel = relative_to(lexical, root)) add(*rel);
    if (auto rel = relative_to(real, root)) add(*rel);
  }
  return forms;
}

// The same folder resolve_for_write anchors relative paths in.
std::optional<std::string> get_default_output_dir(const std::optional<std::string>& workspace) {
  if (!has_workspace(workspace)) return std::nullopt;
  return join(resolve_path(*workspace), "velmora_written");
}

}  // namespace velmora
