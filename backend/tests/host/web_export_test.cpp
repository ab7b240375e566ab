// The web export served by the real backend: found beside the program (both layouts), the /m
// rules, /_next, favicon and manifest, and traversal attempts.
#include "host/web_export.hpp"
#include "fixtures/backend_process.hpp"
#include "fixtures/files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using velmora::fixtures::write_file;

namespace velmora {
namespace {
namespace fs = std::filesystem;
using fixtures::BackendOptions;
using fixtures::BackendProcess;

// Writes a minimal export tree with a distinct short body per file, so each response shows which
// file was served. The lookup test shows that index.html is what marks a folder as an export.
// 404.html is the not-found page, and m/task/_.html is served for any path under /m/task/.
void make_export(const fs::path& dir) {
  write_file(dir / "index.html", "INDEX");
  write_file(dir / "404.html", "NOTFOUND");
  write_file(dir / "m.html", "MOBILE");
  write_file(dir / "m" / "new.html", "NEW");
  write_file(dir / "m" / "settings.html", "SETTINGS");
  write_file(dir / "m" / "task" / "_.html", "TASK");
  write_file(dir / "favicon.svg", "<svg/>");
  write_file(dir / "manifest.json", "{}");
  write_file(dir / "_next" / "static" / "app.js", "JS");
  write_file(dir / "_next" / "static" / "app.css", "CSS");
  write_file(dir / "_next" / "app-build-manifest.json", "{}");
}

// The program copied (or linked) into a temporary package folder, as the shipped layout has it.
fs::path place_program(const fs::path& package_dir) {
  // The folder has to exist before a link or copy can be placed in it.
  fs::create_directories(package_dir);
  fs::path target = package_dir / "velmora-backend";
  std::error_code ec;
  // A hard link is tried first with an error_code, so a failure such as a cross-device link does
  // not throw. The copy that follows does throw if it also fails. The program sits beside
  // frontend_out, which is where the backend looks for the shipped layout.
  fs::create_hard_link(VELMORA_BACKEND_BIN, target, ec);
  if (ec) fs::copy_file(VELMORA_BACKEND_BIN, target);
  return target;
}

// One backend process serves every test in this suite. It runs over a temporary tree that is built
// once in SetUpTestSuite.
class WebExport : public ::testing::Test {
 protected:
  // The order matters: the export, the outside file and the link all exist before the program is
  // placed and started. The startup log line checked later shows that the export is looked up when
  // the backend starts.
  static void SetUpTestSuite() {
    root_ = new fixtures::TempDir();
    fs::path pkg = root_->path() / "runtime" / "backend";
    make_export(pkg / "frontend_out");
    // This file lies outside the export. Its body "SECRET" must never appear in any response.
    write_file(root_->path() / "secret.txt", "SECRET");
    // A symbolic link inside the export that points at the outside file. It checks that /m/link is
    // not followed out of the export.
    fs::create_symlink(root_->path() / "secret.txt", pkg / "frontend_out" / "m" / "link.html");
    BackendOptions o;
    o.program = place_program(pkg);
    backend_ = new BackendProcess(o);
  }
  // The backend is deleted before the temporary tree, so the process stops before its files are
  // removed.
  static void TearDownTestSuite() {
    delete backend_;
    delete root_;
  }
  static fixtures::TempDir* root_;
  static BackendProcess* backend_;
};
// Both pointers stay null until SetUpTestSuite runs.
fixtures::TempDir* WebExport::root_ = nullptr;
BackendProcess* WebExport::backend_ = nullptr;

// Each case gives a path with its expected status, body, content type and Cache-Control. An empty
// body or type skips that check. An omitted cache field means a 200 response must carry no
// Cache-Control header at all. Unknown /m paths and all traversal forms under /m fall back to
// m.html ("MOBILE"). The same forms under /_next give 404, and so does /index.html, which no route
// serves.
TEST_F(WebExport, MobileRulesStaticFilesAndTraversal) {
  auto c = backend_->client();
  // Long-lived immutable caching is expected only for files under /_next/static.
  const std::string kImmutable = "public, max-age=31536000, immutable";
  struct Case {
    std::string path;
    int status;
    std::string body;
    std::string type;
    std::string cache;  // what Cache-Control says, for a file served
  } cases[] = {
      {"/m", 200, "MOBILE", "text/html; charset=utf-8"},
      {"/m/", 200, "MOBILE", "text/html; charset=utf-8"},
      {"/m/settings", 200, "SETTINGS", "text/html; charset=utf-8"},
      {"/m/new/", 200, "NEW", "text/html; charset=utf-8"},
      {"/m/task/01HZZZ", 200, "TASK", "text/html; charset=utf-8"},
      {"/m/task/a/b", 200, "TASK", ""},
      {"/m/unknown", 200, "MOBILE", ""},
      {"/m/../../secret.txt", 200, "MOBILE", ""},
      {"/m/%2e%2e/%2e%2e/secret.txt", 200, "MOBILE", ""},
      {"/m/..%2f..%2fsecret", 200, "MOBILE", ""},
      {"/m/link", 200, "MOBILE", ""},  // a symbolic link out of the export
      {"/_next/static/app.js", 200, "JS", "text/javascript; charset=utf-8", kImmutable},
      {"/_next/static/app.css", 200, "CSS", "text/css; charset=utf-8", kImmutable},
      {"/_next/app-build-manifest.json", 200, "{}", "application/json"},
      {"/_next/static/missing.js", 404, "", ""},
      {"/_next/../../../secret.txt", 404, "", ""},
      {"/_next/static%2fapp.js", 404, "", ""},
      {"/favicon.svg", 200, "<svg/>", "image/svg+xml"},
      {"/manifest.json", 200, "{}", "application/json"},
      {"/index.html", 404, "", ""},  // only the routes above serve files
  };
  for (const auto& k : cases) {
    auto r = c.get(k.path);
    EXPECT_EQ(r.status, k.status) << k.path;
    // A case with an empty expected body, such as a 404, does not compare the body.
    if (!k.body.empty()) EXPECT_EQ(r.body, k.body) << k.path;
    // This holds for every case, whatever its status, so no route can leak the outside file.
    EXPECT_EQ(r.body.find("SECRET"), std::string::npos) << k.path;
    if (!k.type.empty()) EXPECT_EQ(r.header("content-type"), k.type) << k.path;
    // value_or("") turns a missing header into "", which matches the empty cache field.
    if (k.status == 200) EXPECT_EQ(r.header("cache-control").value_or(""), k.cache) << k.path;
  }
  // The startup log shows that the export beside the program was found.
  EXPECT_TRUE(backend_->stderr_text().find("Frontend static files served from") != std::string::npos);
  // The API still works beside the export.
  EXPECT_EQ(c.get("/livez").status, 200);
  // An unknown API path stays a 404 instead of falling through to an export page.
  EXPECT_EQ(c.get("/api/no-such").status, 404);
}

// The program lives in build/backend. The repository layout, <program>/../../frontend/out, is
// chosen over frontend_out beside the program, but only while it contains index.html.
TEST(WebExportLookup, RepositoryLayoutFirstThenShipped) {
  fixtures::TempDir t;
  fs::path program_dir = t.path() / "build" / "backend";
  fs::create_directories(program_dir);
  // With no export in either place, the lookup gives an empty result.
  EXPECT_FALSE(find_web_export(program_dir));
  make_export(program_dir / "frontend_out");
  EXPECT_EQ(find_web_export(program_dir), program_dir / "frontend_out");
  make_export(t.path() / "frontend" / "out");
  // From t/build/backend, going up two parents reaches t, so t/frontend/out is the repository
  // export.
  EXPECT_EQ(find_web_export(program_dir), program_dir.parent_path().parent_path() / "frontend" / "out");
  // A folder without index.html is no export.
  fs::remove(t.path() / "frontend" / "out" / "index.html");
  EXPECT_EQ(find_web_export(program_dir), program_dir / "frontend_out");
}

// The program sits in a/backend with no frontend_out, and there is no frontend/out two levels up.
// Every export route gives 404, while the API still answers and nothing is logged about static
// files.
TEST(WebExportMissing, NoExportMeansNoExportRoutes) {
  fixtures::TempDir t;
  BackendOptions o;
  o.program = place_program(t.path() / "a" / "backend");
  BackendProcess backend(o);
  auto c = backend.client();
  EXPECT_EQ(c.get("/m").status, 404);
  EXPECT_EQ(c.get("/m/settings").status, 404);
  EXPECT_EQ(c.get("/favicon.svg").status, 404);
  EXPECT_EQ(c.get("/livez").status, 200);
  EXPECT_EQ(backend.stderr_text().find("Frontend static files served from"), std::string::npos);
}

// The export holds only index.html and 404.html. A missing favicon and a missing /m page both
// return 404 with the export's not-found page as the body. A missing _next folder gives a plain
// 404.
TEST(WebExportMissing, FaviconFallsBackToTheNotFoundPage) {
  fixtures::TempDir t;
  fs::path pkg = t.path() / "a" / "backend";
  write_file(pkg / "frontend_out" / "index.html", "INDEX");
  write_file(pkg / "frontend_out" / "404.html", "NOTFOUND");
  BackendOptions o;
  o.program = place_program(pkg);
  BackendProcess backend(o);
  auto c = backend.client();
  auto fav = c.get("/favicon.svg");
  EXPECT_EQ(fav.status, 404);
  EXPECT_EQ(fav.body, "NOTFOUND");
  auto m = c.get("/m/settings");
  EXPECT_EQ(m.status, 404);
  EXPECT_EQ(m.body, "NOTFOUND");
  EXPECT_EQ(c.get("/_next/x.js").status, 404);  // no _next folder: no such route
}

}  // namespace
}  // namespace velmora
