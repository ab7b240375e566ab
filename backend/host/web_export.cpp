/*
 * Serves the built web export from disk through router routes. A request path is checked component
 * by component, then resolved by the file system, and a file is accepted only when its real path
 * lies under the export root. The accepted file is read whole into a response typed by its
 * extension. The two root files and the mobile pages fall back to the export's 404.html when
 * nothing matches, and find_web_export picks the export folder from the running program's
 * location.
 */
#include "host/web_export.hpp"

#include "core/async/async.hpp"
#include "core/log/log.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

namespace velmora {
namespace fs = std::filesystem;

namespace {

// Each byte goes through unsigned char, so bytes above 127 never reach std::tolower as negative
// values.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool is_export(const fs::path& dir) {
  std::error_code ec;
  // Both checks share one error code, and any error makes the folder count as no export.
  return fs::is_directory(dir, ec) && fs::is_regular_file(dir / "index.html", ec);
}

// The file at `relative` (a decoded path of '/'-separated components) inside `root`, when it is a
// regular file that really lies inside root.
std::optional<fs::path> confined_file(const fs::path& root, std::string_view relative) {
  fs::path rel;
  std::size_t start = 0;
  // The loop splits on every slash, so an empty relative path, a leading, trailing or doubled
  // slash yields an empty component and rejects the path. Backslashes and NUL bytes inside a
  // component are rejected too. For example "static/a.js" becomes the components static and a.js.
  while (start <= relative.size()) {
    auto slash = relative.find('/', start);
    std::string_view part = relative.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == ".." ||
        part.find_first_of(std::string_view("\\\0", 2)) != std::string_view::npos)
      return std::nullopt;
    rel /= std::string(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (rel.empty()) return std::nullopt;
  std::error_code ec;
  fs::path real_root = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  // canonical fails for a file that does not exist, so a missing file returns nullopt here.
  fs::path real = fs::canonical(root / rel, ec);
  if (ec || !fs::is_regular_file(real, ec)) return std::nullopt;
  // Symbolic links may point anywhere: the resolved file must still lie under the export.
  auto [r, f] = std::mismatch(real_root.begin(), real_root.end(), real.begin(), real.end());
  // The file is accepted only when every component of the real root is a leading component of it.
  // With root /srv/out, /srv/out/a.js passes and /srv/outside/a.js does not.
  if (r != real_root.end()) return std::nullopt;
  return real;
}

// Encoded separators in the raw target never name a nested file.
bool has_encoded_separator(const http::Request& req) {
  // Only the part before the query is checked, and lowercasing catches %2F and %5C as well.
  std::string raw = lower(req.target.substr(0, req.target.find('?')));
  return raw.find("%2f") != std::string::npos || raw.find("%5c") != std::string::npos;
}

std::optional<http::Response> file_response(const fs::path& file, int status = 200) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return http::Response::text(ss.str(), media_type_for(file), status);
}

http::Response not_found_page(const fs::path& root) {
  // A 404.html in the export is served with status 404; when it is absent or cannot be opened, the
  // generic error is returned.
  if (auto page = confined_file(root, "404.html"))
    if (auto res = file_response(*page, 404)) return *res;
  return http::Response::error(404, "Not Found");
}

std::string trim_path_slashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

}  // namespace

std::string media_type_for(const fs::path& file) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
  };
  auto it = types.find(lower(file.extension().string()));
  // The extension is compared in lower case, so "A.PNG" maps to image/png; an unknown or absent
  // extension falls back to a generic binary type.
  return it == types.end() ? "application/octet-stream" : it->second;
}

std::optional<fs::path> find_web_export(const fs::path& program_dir) {
  fs::path repo_layout = program_dir.parent_path().parent_path() / "frontend" / "out";
  if (is_export(repo_layout)) return repo_layout;
  fs::path shipped = program_dir / "frontend_out";
  if (is_export(shipped)) return shipped;
  return std::nullopt;
}

std::optional<fs::path> find_web_export() {
  std::error_code ec;
  // The program's path comes from the Linux /proc link; where that link cannot be read, no export
  // is found.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return find_web_export(exe.parent_path());
}

// The handlers look the file up and read it on the worker pool: the event loop never waits for
// the disk.
void register_web_export_routes(http::Router& r, const fs::path& export_dir) {
  fs::path root = export_dir;
  // The asset route is registered only when the export has a _next folder at registration time.
  if (fs::is_directory(root / "_next")) {
    r.get("/_next/{path:path}", [root](http::Request& req) -> asio::awaitable<http::Response> {
      const bool encoded = has_encoded_separator(req);
      // An encoded separator in the raw target makes the request a 404 without touching the disk.
      const std::string& relative = req.param("path");
      co_return co_await run_blocking([&] {
        if (!encoded)
          if (auto file = confined_file(root / "_next", relative))
            if (auto res = file_response(*file)) {
              // Every name under static/ carries its build's hash: a browser may keep the file.
              if (relative.rfind("static/", 0) == 0)
                res->set_header("Cache-Control", "public, max-age=31536000, immutable");
              return *res;
            }
        return http::Response::error(404, "Not Found");
      });
    });
  }
  // Each name is copied into the loop variable and captured by value, so every route keeps its own
  // file name.
  for (std::string name : {"favicon.svg", "manifest.json"}) {
    r.get("/" + name, [root, name](http::Request&) -> asio::awaitable<http::Response> {
      co_return co_await run_blocking([&] {
        if (auto file = confined_file(root, name))
          if (auto res = file_response(*file)) return *res;
        return not_found_page(root);
      });
    });
  }
  auto mobile = [root](http::Request& req) -> asio::awaitable<http::Response> {
    // Trailing slashes are dropped first, so "/m/settings/" looks for m/settings.html just as
    // "/m/settings" does.
    const std::string path = trim_path_slashes(req.path);
    const bool encoded = has_encoded_separator(req);
    co_return co_await run_blocking([&] {
      // The page of its own: "/m" gives m.html, "/m/settings" gives m/settings.html.
      if (!encoded)
        if (auto file = confined_file(root, path.substr(1) + ".html"))
          if (auto res = file_response(*file)) return *res;
      // One page serves every task id.
      if (path.find("/task/") != std::string::npos)
        if (auto file = confined_file(root, "m/task/_.html"))
          if (auto res = file_response(*file)) return *res;
      // Any other path under /m falls back to m.html, then to the 404 page.
      if (auto file = confined_file(root, "m.html"))
        if (auto res = file_response(*file)) return *res;
      return not_found_page(root);
    });
  };
  // The bare /m and every deeper path share one handler, so "/m" itself looks up m.html.
  r.get("/m", mobile);
  r.get("/m/{rest:path}", mobile);
  log::get("main")->info("Frontend static files served from {}", export_dir.string());
}

}  // namespace velmora
