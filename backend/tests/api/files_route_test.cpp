// The files API against the real backend: previews, the open action and the dialogs through stub
// programs on PATH, attach, file search and uploads with their de-duplication.
#include "fixtures/eventually.hpp"
#include "fixtures/backend_process.hpp"
#include "fixtures/files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using velmora::fixtures::read_file;
using velmora::fixtures::write_file;

namespace velmora {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;

// Stub programs that append their arguments (one a line, then "---") to <name>.args and
// print <name>.out.
struct Stubs {
  // Holds the scripts with their .args and .out files, and goes away with the Stubs.
  fixtures::TempDir dir;
  Stubs() {
    for (const char* name : {"zenity", "xdg-open"}) {
      fs::path p = dir.path() / name;
      // Every argument is appended on its own line to <script>.args, followed by ---. If
      // <script>.out exists its lines go to stdout, and the script always exits 1, so the routes
      // must use printed output despite that status.
      write_file(p, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"$0.args\"\n"
               "echo --- >> \"$0.args\"\n"
               "[ -f \"$0.out\" ] && while IFS= read -r l; do printf '%s\\n' \"$l\"; done < \"$0.out\"\nexit 1\n");
      // owner_all includes the execute bit that the PATH lookup needs.
      fs::permissions(p, fs::perms::owner_all);
    }
  }
  // The output stays in place for every later call until it is overwritten.
  void answer(const std::string& name, const std::string& out) { write_file(dir.path() / (name + ".out"), out); }
  // The argument lists of every call so far, and forget them.
  std::vector<std::vector<std::string>> calls(const std::string& name) {
    fs::path log = dir.path() / (name + ".args");
    // Starts with one empty call. Each --- closes the current call and opens a new one, and the
    // last entry, empty after the final ---, is popped. Lines "a","---","b","---" give
    // [[a],[b],[]] and then [[a],[b]].
    std::vector<std::vector<std::string>> out(1);
    std::istringstream in(read_file(log));
    for (std::string line; std::getline(in, line);) {
      if (line == "---")
        out.emplace_back();
      else
        out.back().push_back(line);
    }
    out.pop_back();
    // Removing the log makes the next calls() see only later invocations.
    fs::remove(log);
    return out;
  }
  // Only the stubs are on PATH (the machine may have the real programs); the scripts use
  // nothing but shell built-ins.
  fixtures::BackendOptions options() {
    fixtures::BackendOptions o;
    o.env["PATH"] = dir.path().string();
    return o;
  }
};

TEST(FilesRoutes, PreviewsAndOpenAction) {
  Stubs stubs;
  fixtures::BackendProcess backend(stubs.options());
  auto client = backend.client();
  fixtures::TempDir tmp;
  auto text = tmp.path() / "notes.md";
  // Mixed CRLF, CR and LF endings take 3+2+3+1+5+1 = 15 bytes on disk. The preview turns each
  // ending into "\n", while size reports the raw 15.
  write_file(text, "one\r\ntwo\rthree\n");
  // The trailing 0xFF 0xFE bytes are not valid UTF-8, so the text preview must refuse this file.
  write_file(tmp.path() / "bad.txt", "ok \xff\xfe");
  auto exact = tmp.path() / "exact.bin";
  auto over = tmp.path() / "over.bin";
  std::ofstream(exact).close();
  std::ofstream(over).close();
  // 52428800 bytes is exactly the limit and is accepted; 52428801 is one byte over and is
  // rejected. resize_file fills both files with zeros.
  fs::resize_file(exact, 52428800);
  fs::resize_file(over, 52428801);

  auto r = client.post_json("/api/files/content", {{"path", text.string()}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["content"], "one\ntwo\nthree\n");
  EXPECT_EQ(r.json()["name"], "notes.md");
  EXPECT_EQ(r.json()["mime_type"], "text/markdown");
  EXPECT_EQ(r.json()["size"], 15);

  struct Case {
    std::string route, path;
    int status;
    std::string detail;
  } cases[] = {
      {"content", (tmp.path() / "bad.txt").string(), 400,
       "Binary file cannot be previewed: " + (tmp.path() / "bad.txt").string()},
      {"content", (tmp.path() / "nope").string(), 404, "File not found: " + (tmp.path() / "nope").string()},
      {"content", tmp.path().string(), 400, "Not a file: " + tmp.path().string()},
      {"content-binary", (tmp.path() / "nope").string(), 404, "File not found: " + (tmp.path() / "nope").string()},
      {"content-binary", over.string(), 400, "File too large (52428801 bytes, max 52428800)"},
      {"open-system", (tmp.path() / "nope").string(), 404, "File not found: " + (tmp.path() / "nope").string()},
  };
  for (const auto& c : cases) {
    auto res = client.post_json("/api/files/" + c.route, {{"path", c.path}});
    EXPECT_EQ(res.status, c.status) << c.route << " " << c.path;
    EXPECT_EQ(res.json()["detail"], c.detail);
  }

  auto bin = client.post_json("/api/files/content-binary", {{"path", exact.string()}});
  ASSERT_EQ(bin.status, 200);
  json b = bin.json();
  EXPECT_EQ(b["size"], 52428800);
  EXPECT_EQ(b["mime_type"], "application/octet-stream");
  // The expression works out to 69905068, which equals 4 × ceil(52428800 / 3), the padded base64
  // length of the file.
  EXPECT_EQ(b["content_base64"].get<std::string>().size(), 4u * (52428800 + 2) / 3 / 4 * 4 + 4 * 0);
  // Zero bytes encode as 'A' characters.
  EXPECT_EQ(b["content_base64"].get<std::string>().substr(0, 8), "AAAAAAAA");

  auto small = tmp.path() / "p.txt";
  write_file(small, "hi");
  auto enc = client.post_json("/api/files/content-binary", {{"path", small.string()}});
  // Two bytes "hi" give three base64 characters and one '=' of padding.
  EXPECT_EQ(enc.json()["content_base64"], "aGk=");

  // Opening a folder with a space and a quote in its name: one argument, as given.
  auto folder = tmp.path() / "my \"docs\"";
  fs::create_directories(folder);
  // The stub exits 1, yet the route answers ok.
  auto open = client.post_json("/api/files/open-system", {{"path", folder.string()}});
  EXPECT_EQ(open.status, 200);
  EXPECT_EQ(open.json(), (json{{"status", "ok"}}));
  std::vector<std::vector<std::string>> calls;
  // The args log need not exist when the response arrives, so it is polled until at least one call
  // is recorded.
  fixtures::eventually([&] {
    if (fs::exists(stubs.dir.path() / "xdg-open.args")) calls = stubs.calls("xdg-open");
    return !calls.empty();
  });
  // The stub received exactly one argument, the path with its space and quotes intact, so nothing
  // split or quoted it.
  EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{{folder.string()}}));

}

TEST(FilesRoutes, DialogsThroughStubPrograms) {
  Stubs stubs;
  fixtures::BackendProcess backend(stubs.options());
  auto client = backend.client();
  fixtures::TempDir tmp;
  write_file(tmp.path() / "a.txt", "a");
  write_file(tmp.path() / "b b.pdf", "b");

  // Quotes, a backslash, single quotes and $HOME must reach zenity unchanged inside --title=, with
  // no shell expansion.
  std::string title = "Pick \"the\" folder \\ 'now' $HOME";
  // The trailing newline in the stub's output must be stripped from the returned path.
  stubs.answer("zenity", tmp.path().string() + "\n");
  auto dir = client.post_json("/api/files/browse-directory", {{"title", title}});
  ASSERT_EQ(dir.status, 200);
  EXPECT_EQ(dir.json()["path"], tmp.path().string());
  EXPECT_EQ(stubs.calls("zenity"),
            (std::vector<std::vector<std::string>>{{"--file-selection", "--directory", "--title=" + title}}));

  // Empty output means the dialog was cancelled, so path is null. Without a body the default title
  // is used.
  stubs.answer("zenity", "");  // cancelled
  auto cancelled = client.post("/api/files/browse-directory");
  EXPECT_EQ(cancelled.json(), (json{{"path", nullptr}}));
  EXPECT_EQ(stubs.calls("zenity"), (std::vector<std::vector<std::string>>{
                                       {"--file-selection", "--directory", "--title=Select workspace directory"}}));

  // Output is split on '|'. The missing "gone" path, the empty entry made by "||" and the folder
  // itself are dropped, leaving the two files in the order printed.
  stubs.answer("zenity", (tmp.path() / "b b.pdf").string() + "|" + (tmp.path() / "gone").string() + "||" +
                             tmp.path().string() + "|" + (tmp.path() / "a.txt").string() + "\n");
  auto files = client.post("/api/files/browse");
  ASSERT_EQ(files.status, 200);
  json list = files.json();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["name"], "b b.pdf");
  EXPECT_EQ(list[0]["mime_type"], "application/pdf");
  EXPECT_EQ(list[0]["source"], "referenced");
  // Referenced files carry no content hash; only uploads get one.
  EXPECT_EQ(list[0]["content_hash"], nullptr);
  EXPECT_EQ(list[1]["path"], fs::canonical(tmp.path() / "a.txt").string());
  EXPECT_EQ(list[1]["size"], 1);
  // file_id is 26 characters long.
  EXPECT_EQ(list[0]["file_id"].get<std::string>().size(), 26u);
  EXPECT_EQ(stubs.calls("zenity"), (std::vector<std::vector<std::string>>{
                                       {"--file-selection", "--title=Select files", "--multiple", "--separator=|"}}));

  stubs.answer("zenity", "");
  // multiple false drops --multiple and --separator, and an empty answer gives an empty list.
  auto single = client.post_json("/api/files/browse", {{"multiple", false}, {"title", "One"}});
  EXPECT_EQ(single.json(), json::array());
  EXPECT_EQ(stubs.calls("zenity"), (std::vector<std::vector<std::string>>{{"--file-selection", "--title=One"}}));

  // Without the program the dialog answers nothing.
  fs::remove(stubs.dir.path() / "zenity");
  EXPECT_EQ(client.post("/api/files/browse-directory").json(), (json{{"path", nullptr}}));
  EXPECT_TRUE(backend.wait_for_log("Native directory dialog failed: "));
  EXPECT_EQ(client.post("/api/files/browse").json(), json::array());
  EXPECT_TRUE(backend.wait_for_log("Native file dialog failed: "));
}

TEST(FilesRoutes, AttachAndFileSearch) {
  fixtures::BackendProcess backend;
  auto client = backend.client();
  fixtures::TempDir tmp;
  fs::path root = tmp.path() / "proj";
  write_file(root / "src/deep/readme.md", "x");
  write_file(root / "README.md", "x");
  write_file(root / "docs/readme.md.bak", "x");
  write_file(root / "zz/readme", "x");
  write_file(root / "node_modules/readme.md", "x");
  write_file(root / ".hidden/readme.md", "x");
  write_file(root / "coverage/readme.md", "x");
  write_file(tmp.path() / "outside/readme.md", "x");
  // A symlinked folder and a symlinked file point outside the root; neither shows up in the
  // searches below, nor do node_modules, .hidden or coverage.
  fs::create_directory_symlink(tmp.path() / "outside", root / "linked");
  fs::create_symlink(tmp.path() / "outside/readme.md", root / "readme-link.md");
  // 150 files, more than the 100 results that search ever returns here.
  for (int i = 0; i < 150; ++i) write_file(root / "many" / ("f" + std::to_string(i) + ".txt"), "x");

  // A missing path and a folder are skipped, with a log line for the missing path, so only
  // README.md comes back.
  auto attach = client.post_json("/api/files/attach",
                                 {{"paths", {(root / "README.md").string(), (root / "nope").string(), root.string()}}});
  ASSERT_EQ(attach.status, 200);
  ASSERT_EQ(attach.json().size(), 1u);
  EXPECT_EQ(attach.json()[0]["source"], "referenced");
  EXPECT_TRUE(backend.wait_for_log("Attach path not found or not a file: " + (root / "nope").string()));
  // A body without paths is rejected with 422.
  EXPECT_EQ(client.post_json("/api/files/attach", json::object()).status, 422);

  auto search = [&](const json& body) {
    auto r = client.post_json("/api/files/search", body);
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> out;
    for (const auto& item : r.json()) out.push_back(item["relative_path"].get<std::string>());
    return out;
  };
  // The query is trimmed and matched without regard to case. Exact filename matches come before
  // partial ones, and within each group shorter paths come first, so README.md (9 characters)
  // precedes src/deep/readme.md (18).
  EXPECT_EQ(search({{"directory", root.string()}, {"query", " ReadMe.MD "}}),
            (std::vector<std::string>{"README.md", "src/deep/readme.md", "docs/readme.md.bak"}));
  // zz/readme matches the name exactly and leads. docs/readme.md.bak and src/deep/readme.md tie at
  // 18 characters and come out in alphabetical order.
  EXPECT_EQ(search({{"directory", root.string()}, {"query", "readme"}}),
            (std::vector<std::string>{"zz/readme", "README.md", "docs/readme.md.bak", "src/deep/readme.md"}));
  // Asking for 500 still yields 100.
  auto all = search({{"directory", root.string()}, {"limit", 500}});
  EXPECT_EQ(all.size(), 100u);
  EXPECT_EQ(all[0], "README.md");  // the shortest paths first
  EXPECT_EQ(search({{"directory", root.string()}, {"limit", 0}}), std::vector<std::string>{});
  // A file given as the directory yields an empty list with status 200.
  EXPECT_EQ(search({{"directory", (root / "README.md").string()}}), std::vector<std::string>{});
  auto r = client.post_json("/api/files/search", {{"directory", root.string()}, {"query", "deep"}});
  // absolute_path is canonical, while relative_path stays relative to the root as given.
  EXPECT_EQ(r.json()[0]["absolute_path"], fs::canonical(root / "src/deep/readme.md").string());
  EXPECT_EQ(r.json()[0]["name"], "readme.md");
}

// Builds a one-part multipart body. The filename and Content-Type lines appear only when given,
// and the field name defaults to "file". The filename is inserted unescaped.
std::string multipart(const std::string& boundary, const std::optional<std::string>& filename,
                      const std::string& bytes, const std::optional<std::string>& type = std::nullopt,
                      const std::string& field = "file") {
  std::string b = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + field + "\"";
  if (filename) b += "; filename=\"" + *filename + "\"";
  b += "\r\n";
  if (type) b += "Content-Type: " + *type + "\r\n";
  b += "\r\n" + bytes + "\r\n--" + boundary + "--\r\n";
  return b;
}

TEST(FilesRoutes, UploadsStoredOncePerContent) {
  fixtures::BackendProcess backend;
  auto client = backend.client();
  auto upload = [&](const std::optional<std::string>& name, const std::string& bytes,
                    const std::optional<std::string>& type = std::nullopt) {
    fixtures::Headers h{{"Content-Type", "multipart/form-data; boundary=XbOuNd"}};
    auto r = client.post("/api/files/upload", multipart("XbOuNd", name, bytes, type), h);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  };
  auto uploads = backend.data_dir() / "data" / "uploads";
  auto stored_files = [&] {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(uploads))
      if (e.is_regular_file()) ++n;
    return n;
  };
  // The explicit length keeps all 21 bytes: "same bytes" (10), CRLF (2), a near-boundary "--XbOuN"
  // (7), a NUL (1) and "d" (1). The part must be read by the real boundary, not cut at CRLF, the
  // lookalike or the NUL.
  std::string bytes = std::string("same bytes\r\n--XbOuN\0d", 21);
  // Both '/' and '\' count as separators, so only report.txt is kept as the name.
  json first = upload(std::string("some/dir\\report.txt"), bytes);
  EXPECT_EQ(first["name"], "report.txt");
  EXPECT_EQ(first["size"], 21);
  EXPECT_EQ(first["source"], "uploaded");
  EXPECT_EQ(first["mime_type"], "text/plain");
  // Only the length is checked: 64 characters, the length of a hex SHA-256 digest.
  EXPECT_EQ(first["content_hash"].get<std::string>().size(), 64u);
  fs::path path = first["path"].get<std::string>();
  // The stored file is named <file_id>_<original name>.
  EXPECT_EQ(path.filename().string(), first["file_id"].get<std::string>() + "_report.txt");
  EXPECT_EQ(read_file(path), bytes);

  // The same bytes under another name reuse the stored file. Path and hash match, file_id is new,
  // and name is the stored file's name rather than other.bin.
  json second = upload(std::string("other.bin"), bytes);
  EXPECT_EQ(second["path"], first["path"]);
  EXPECT_EQ(second["name"], path.filename().string());
  EXPECT_NE(second["file_id"], first["file_id"]);
  EXPECT_EQ(second["content_hash"], first["content_hash"]);
  EXPECT_EQ(stored_files(), 1u);

  // With no filename the name is "untitled", and the part's own Content-Type is kept as mime_type.
  json untitled = upload(std::nullopt, "other", std::string("image/x-test"));
  EXPECT_EQ(untitled["name"], "untitled");
  EXPECT_EQ(untitled["mime_type"], "image/x-test");
  EXPECT_EQ(fs::path(untitled["path"].get<std::string>()).filename().string(),
            untitled["file_id"].get<std::string>() + "_untitled");
  EXPECT_EQ(stored_files(), 2u);

  fixtures::Headers h{{"Content-Type", "multipart/form-data; boundary=XbOuNd"}};
  // A part under another field name gives 422. A body cut off before its closing boundary gives
  // 400, and neither adds a stored file.
  EXPECT_EQ(client.post("/api/files/upload", multipart("XbOuNd", std::string("a"), "x", std::nullopt, "other"), h).status,
            422);
  EXPECT_EQ(client.post("/api/files/upload", "--XbOuNd\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\ncut", h).status,
            400);
  EXPECT_EQ(stored_files(), 2u);

  // After a restart the index is rebuilt from the stored files.
  backend.restart();
  // After the restart the index is rebuilt from the two stored files, so the same bytes are again
  // matched to the first path.
  EXPECT_TRUE(backend.wait_for_log("Upload hash index rebuilt: 2 entries"));
  json third = upload(std::string("again.txt"), bytes);
  EXPECT_EQ(third["path"], first["path"]);
  EXPECT_EQ(stored_files(), 2u);
  // A stored file that vanished is stored again.
  fs::remove(path);
  json fourth = upload(std::string("again.txt"), bytes);
  EXPECT_NE(fourth["path"], first["path"]);
  EXPECT_EQ(read_file(fourth["path"].get<std::string>()), bytes);
}

}  // namespace
}  // namespace velmora
