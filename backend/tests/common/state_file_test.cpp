#include "common/state_file.hpp"
#include "fixtures/backend_process.hpp"
#include "fixtures/files.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <filesystem>

using velmora::fixtures::read_file;
using velmora::fixtures::write_file;

namespace velmora {
namespace {
namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(StateFile, AtomicWriteWithPrivateModes) {
  fixtures::TempDir dir;
  fs::path folder = dir.path() / "a" / "b";
  ensure_private_dir(folder);
  EXPECT_EQ(mode_of(dir.path() / "a"), 0700u);
  EXPECT_EQ(mode_of(folder), 0700u);
  ensure_private_dir(folder);  // existing: fine

  fs::path file = folder / "state.json";
  write_file(file, "old");
  ::chmod(file.c_str(), 0644);
  write_json_file(file, nlohmann::json{{"k", {1, 2}}});
  EXPECT_EQ(read_file(file), "{\n  \"k\": [\n    1,\n    2\n  ]\n}\n");
  EXPECT_EQ(mode_of(file), 0600u);
  // No temporary file is left behind.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++entries;
  EXPECT_EQ(entries, 1);

  // A folder that does not exist: the write fails and nothing is created.
  EXPECT_THROW(write_file_atomic(dir.path() / "missing" / "x", "y"), fs::filesystem_error);
  // A file where a folder should be.
  write_file(dir.path() / "plain", "");
  EXPECT_THROW(ensure_private_dir(dir.path() / "plain" / "sub"), fs::filesystem_error);
}

}  // namespace
}  // namespace velmora
