#include "domain/remote/qr_code.hpp"

#include "fixtures/backend_process.hpp"
#include "fixtures/files.hpp"
#include "fixtures/zbar.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <array>
#include <cstdio>
#include <memory>

namespace velmora::remote {
namespace {

namespace fs = std::filesystem;
using fixtures::zbar_read;

struct Image {
  png_uint_32 width = 0, height = 0;
  std::vector<unsigned char> gray;  // one byte per pixel
  unsigned char at(png_uint_32 x, png_uint_32 y) const { return gray[y * width + x]; }
};

Image decode_png(const std::string& bytes) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) throw std::runtime_error("not a PNG");
  img.format = PNG_FORMAT_GRAY;
  Image out;
  out.width = img.width;
  out.height = img.height;
  out.gray.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, out.gray.data(), 0, nullptr)) throw std::runtime_error("bad PNG");
  return out;
}

TEST(QrCode, DecodesBackToThePairingAddress) {
  const std::string addresses[] = {
      "https://fake-1234.trycloudflare.com/m?token=velmora_rt_AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde",
      "https://a.trycloudflare.com/m?token=x",
  };
  for (const auto& address : addresses) {
    fixtures::TempDir dir;
    fs::path file = dir.path() / "qr.png";
    std::string png = qr_png(address);
    fixtures::write_file(file, png);
    EXPECT_EQ(zbar_read(file), address);
  }
}

TEST(QrCode, DarkModulesOnLightWithABorderOfTwoModules) {
  std::string address = "https://fake-1234.trycloudflare.com/m?token=velmora_rt_AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde";
  Image img = decode_png(qr_png(address));
  ASSERT_EQ(img.width, img.height);
  ASSERT_EQ(img.width % 8, 0u);
  const png_uint_32 modules = img.width / 8;
  // Versions have 17 + 4v modules; plus the border of 2 on each side.
  ASSERT_EQ((modules - 4 - 17) % 4, 0u);
  // The 98-byte address needs version 6 at level M (version 5 holds only 84 bytes).
  EXPECT_EQ(modules - 4, 41u);
  EXPECT_EQ(img.at(0, 0), 255);       // the border is light
  EXPECT_EQ(img.at(15, 15), 255);     // still border (two modules = 16 px)
  EXPECT_EQ(img.at(16, 16), 0);       // the finder pattern's corner is dark
  EXPECT_EQ(img.at(16 + 8, 16 + 8), 255);  // its light ring
  EXPECT_EQ(img.at(16 + 24, 16 + 24), 0);  // its dark centre
}

}  // namespace
}  // namespace velmora::remote
