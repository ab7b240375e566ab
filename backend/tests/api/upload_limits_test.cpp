// Uploads at the edges, against the real backend: names longer than a file system allows, and
// the mode of what is stored.
#include "fixtures/backend_process.hpp"
#include "fixtures/files.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

namespace velmora {
namespace {
namespace fs = std::filesystem;

// The one boundary used both inside each body and in its Content-Type header, so the two must stay
// the same string.
const std::string kBoundary = "----velmoraLimitsTest";

// Builds a body with exactly one part, the field "file", whose filename is pasted in raw, so
// multi-byte names travel as plain UTF-8 bytes.
std::string multipart(const std::string& name, const std::string& data) {
  return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
         "\"\r\nContent-Type: text/plain\r\n\r\n" + data + "\r\n--" + kBoundary + "--\r\n";
}

fixtures::Headers multipart_headers() {
  return {{"Content-Type", "multipart/form-data; boundary=" + kBoundary}};
}

// If stat fails, st stays zeroed and this returns 0, which fails the 0600 check below.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(UploadLimits, LongNamesAreShortenedOnDiskAndKeptInTheAnswer) {
  fixtures::BackendProcess backend;
  auto client = backend.client();
  struct Case {
    std::string name;
    std::string ending;  // how the stored name ends
  } cases[] = {
      {std::string(300, 'a') + ".txt", ".txt"},
      {[] {
         std::string s;
         for (int i = 0; i < 100; ++i) s += "文";  // 300 bytes
         return s + ".md";
       }(),
       ".md"},
      {std::string(229, 'b'), "b"},
      {std::string(228, 'c'), "c"},
  };
  // Each case sends different content, so every upload is stored as a file of its own.
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.size());
    auto r = client.post("/api/files/upload", multipart(c.name, "content " + std::to_string(i++)),
                         multipart_headers());
    ASSERT_EQ(r.status, 200) << r.body;
    auto meta = r.json();
    // The answer keeps the full original name even when the name on disk is cut.
    EXPECT_EQ(meta["name"], c.name);
    fs::path stored = meta["path"].get<std::string>();
    ASSERT_TRUE(fs::is_regular_file(stored)) << stored;
    std::string base = stored.filename().string();
    EXPECT_LE(base.size(), 255u);
    EXPECT_EQ(base.substr(base.size() - c.ending.size()), c.ending);
    // rfind(x, 0) == 0 checks that the stored name starts with the file id and an underscore.
    EXPECT_EQ(base.rfind(meta["file_id"].get<std::string>() + "_", 0), 0u) << base;
    // nlohmann::json throws from dump() on invalid UTF-8, so a name cut mid-character would throw
    // here.
    EXPECT_NO_THROW((void)nlohmann::json(base).dump()) << "the stored name is cut inside a character";
    EXPECT_EQ(mode_of(stored), 0600u) << stored;
  }
}

}  // namespace
}  // namespace velmora
