// Base64 against the RFC 4648 test vectors, and the URL-safe reading of token payloads.
#include "common/base64.hpp"

#include <gtest/gtest.h>

namespace velmora::text {
namespace {

// Each vector is checked both ways: the standard encoder must produce it, and the URL-safe decoder
// must read it back. So the decoder accepts '=' padding and the standard alphabet's '/', as the
// last vector shows.
TEST(Base64, EncodeAndDecode) {
  struct Case {
    std::string plain, encoded;
  } cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00\x01", 4), "//4AAQ=="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(base64_encode(c.plain), c.encoded);
    EXPECT_EQ(base64url_decode(c.encoded), c.plain);
  }
  // Every byte value from 0 to 255, repeated three times, gives 768 bytes. That is a multiple of
  // three, so the encoding has no padding, and the round trip must return the input unchanged.
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(base64url_decode(base64_encode(all + all + all)), all + all + all);
}

// Unpadded text is accepted. A character outside both alphabets, a space included, is not skipped:
// the decoder returns std::nullopt for the whole input.
TEST(Base64, UrlSafeReading) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {"url alphabet", "__4AAQ", std::string("\xff\xfe\x00\x01", 4)},
      {"without padding", "Zm9vYg", "foob"},
      {"a token payload", "eyJleHAiOjF9", "{\"exp\":1}"},
      {"a space", "Zm9v Yg", std::nullopt},
      {"another character", "Zm9v*", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base64url_decode(c.text), c.want);
  }
}

}  // namespace
}  // namespace velmora::text
