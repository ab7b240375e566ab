// The multipart parser: the same parts whatever the split points of the bytes.
#include "domain/files/multipart.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace velmora::files {
namespace {

struct Part {
  PartHeaders headers;
  std::string data;
  bool ended = false;
};

std::vector<Part> parse(const std::string& boundary, const std::vector<std::string_view>& pieces) {
  std::vector<Part> parts;
  MultipartParser::Callbacks cb;
  cb.on_part_begin = [&](const PartHeaders& h) { parts.push_back({h, {}, false}); };
  cb.on_data = [&](std::string_view d) { parts.back().data.append(d); };
  cb.on_part_end = [&] { parts.back().ended = true; };
  MultipartParser parser(boundary, cb);
  for (auto p : pieces) parser.feed(p);
  parser.finish();
  return parts;
}

const std::string kBoundary = "----xyzBOUND";
// The file's bytes hold a CR LF, a near-boundary and the boundary without its leading CR LF.
std::string file_bytes() { return std::string("line1\r\n------xyzBOUN\r\nx------xyzBOUNDtail") + '\0' + "end\r\n"; }

std::string body() {
  return "preamble ignored\r\n"
         "--" + kBoundary + "\r\n"
         "Content-Disposition: form-data; name=\"note\"\r\n\r\n"
         "hello\r\n"
         "--" + kBoundary + "\r\n"
         "Content-Disposition: form-data; name=\"file\"; filename=\"dir/a \\\"q\\\".txt\"\r\n"
         "Content-Type: text/plain\r\n\r\n" +
         file_bytes() +
         "\r\n--" + kBoundary + "--\r\nepilogue";
}

void expect_parts(const std::vector<Part>& parts) {
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].headers.name, "note");
  EXPECT_FALSE(parts[0].headers.filename);
  EXPECT_EQ(parts[0].data, "hello");
  EXPECT_EQ(parts[1].headers.name, "file");
  EXPECT_EQ(parts[1].headers.filename, "dir/a \"q\".txt");
  EXPECT_EQ(parts[1].headers.content_type, "text/plain");
  EXPECT_EQ(parts[1].data, file_bytes());
  EXPECT_TRUE(parts[0].ended && parts[1].ended);
}

TEST(Multipart, SameResultAtEverySplitPoint) {
  const std::string b = body();
  expect_parts(parse(kBoundary, {b}));
  for (std::size_t i = 0; i <= b.size(); ++i) {
    SCOPED_TRACE(i);
    std::string_view v(b);
    expect_parts(parse(kBoundary, {v.substr(0, i), v.substr(i)}));
  }
  // Pieces of every size, so that what one piece carries over to the next meets every place of
  // the delimiters and headers.
  for (std::size_t size = 1; size <= b.size(); ++size) {
    SCOPED_TRACE(size);
    std::vector<std::string_view> pieces;
    for (std::size_t i = 0; i < b.size(); i += size)
      pieces.push_back(std::string_view(b).substr(i, size));
    expect_parts(parse(kBoundary, pieces));
  }
}

TEST(Multipart, MalformedBodies) {
  EXPECT_THROW(parse(kBoundary, {"--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nno end"}),
               MultipartError);
  EXPECT_THROW(parse(kBoundary, {"--" + kBoundary + "XX"}), MultipartError);
  EXPECT_THROW(parse(kBoundary, {"--" + kBoundary + "\r\nno colon line\r\n\r\nx\r\n--" + kBoundary + "--"}),
               MultipartError);
  EXPECT_THROW(parse(kBoundary, {""}), MultipartError);
  // An empty header block and an empty part are fine.
  auto parts = parse(kBoundary, {"--" + kBoundary + "\r\n\r\n\r\n--" + kBoundary + "--"});
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].data, "");
}

TEST(Multipart, BoundaryFromContentType) {
  EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=abc"), "abc");
  EXPECT_EQ(multipart_boundary("Multipart/Form-Data; charset=x; boundary=\"a b\""), "a b");
  EXPECT_FALSE(multipart_boundary("application/json"));
  EXPECT_FALSE(multipart_boundary("multipart/form-data"));
}

}  // namespace
}  // namespace velmora::files
