/*
 * Exercises the remote access token helpers: the fixed form and uniqueness of generate_token,
 * saving to a private file and reading it back through rotation and deletion, load_token's refusal
 * of unusable files, exact-byte validation and the short preview. The file operations are
 * awaitables driven to completion with fixtures::run, while load_token, validate_token and
 * token_preview are called directly.
 */
#include "domain/remote/remote_token.hpp"

#include "fixtures/run_awaitable.hpp"
#include "fixtures/backend_process.hpp"
#include "fixtures/files.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <sys/stat.h>

namespace velmora::remote {
namespace {

namespace fs = std::filesystem;

TEST(RemoteToken, HasTheFixedFormAndIsNeverRepeated) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string t = generate_token();
    // The 11-character prefix is followed by 43 characters taken from letters, digits, '-' and
    // '_'.
    ASSERT_EQ(t.size(), 54u);
    ASSERT_EQ(t.substr(0, 11), "velmora_rt_");
    for (char c : t) ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << t;
    ASSERT_TRUE(seen.insert(t).second);
  }
}

TEST(RemoteToken, SavedPrivatelyAndLoadedBack) {
  fixtures::TempDir dir;
  // Two parent folders are missing, so save_token must create them. The folder holding the file
  // ends with mode 0700.
  fs::path file = dir.path() / "data" / "nested" / "remote_token.json";
  std::string t = generate_token();
  fixtures::run(save_token(t, file));
  EXPECT_EQ(nlohmann::json::parse(fixtures::read_file(file)), nlohmann::json({{"token", t}}));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);
  EXPECT_EQ(load_token(file), t);

  std::string rotated = fixtures::run(rotate_token(file));
  EXPECT_NE(rotated, t);
  EXPECT_EQ(load_token(file), rotated);

  // After deletion load_token reports no token rather than throwing.
  fixtures::run(delete_token(file));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(load_token(file), std::nullopt);
  fixtures::run(delete_token(file));  // a missing file is no error
}

TEST(RemoteToken, UnusableFilesGiveNoToken) {
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"not json", "{\"token\": \"velmora_rt_abc"},
      {"no token key", "{\"other\": \"x\"}"},
      {"not an object", "[\"velmora_rt_abc\"]"},
      {"token not a text", "{\"token\": 42}"},
  };
  for (const auto& c : cases) {
    fixtures::TempDir dir;
    fs::path file = dir.path() / "remote_token.json";
    fixtures::write_file(file, c.content);
    EXPECT_EQ(load_token(file), std::nullopt) << c.name;
  }
}

TEST(RemoteToken, ValidationNeedsTheExactBytes) {
  const std::string t = "velmora_rt_AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde";
  struct Case {
    std::string provided;
    bool valid;
  };
  std::string upper = t;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string accented = t;
  // Replacing one byte with a two-byte sequence makes the token one byte longer. The next case
  // keeps the length at 54 with non-ASCII bytes at the end.
  accented.replace(20, 1, "\xc3\xa9");  // one byte longer, non-ASCII
  std::string same_length_non_ascii = t.substr(0, 52) + "\xc3\xa9";
  const Case cases[] = {
      {t, true},
      {upper, false},
      {t.substr(0, 53), false},
      {t + "x", false},
      {"x" + t.substr(1), false},
      {t.substr(0, 53) + "X", false},
      {accented, false},
      {same_length_non_ascii, false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_token(c.provided, t), c.valid) << c.provided;
  // An empty stored token matches nothing, not even an empty token.
  EXPECT_FALSE(validate_token("", ""));
}

TEST(RemoteToken, PreviewShowsSixteenCharacters) {
  // The preview is the first 16 characters followed by "...".
  EXPECT_EQ(token_preview("velmora_rt_ABCDEFGHIJKLMNOP"), "velmora_rt_ABCDE...");
}

}  // namespace
}  // namespace velmora::remote
