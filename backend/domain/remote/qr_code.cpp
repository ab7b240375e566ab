/*
 * Renders text as a grayscale PNG of its QR code. The encoder builds the module matrix, each 8x8
 * pixel block of the image is one module or border cell, and libpng streams the encoded bytes into
 * a string through a write callback.
 */
#include "domain/remote/qr_code.hpp"

#include <png.h>
#include <qrencode.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace velmora::remote {
namespace {

constexpr int kPixelsPerModule = 8;
constexpr int kBorderModules = 2;

// libpng's write callback: appends each block of encoded bytes to the string set as the io
// pointer.
void append_png_bytes(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}

}  // namespace

std::string qr_png(std::string_view text) {
  // Copied to get a NUL-terminated buffer for the C encoder.
  std::string data(text);
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString8bit(data.c_str(), 0, QR_ECLEVEL_M), &QRcode_free);
  if (!code) throw std::runtime_error("the address cannot be encoded as a QR code");

  // Example: a 21-module symbol plus 2 border modules per side gives 25 modules, 200 pixels
  // square.
  const int modules = code->width + 2 * kBorderModules;
  const int side = modules * kPixelsPerModule;

  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) throw std::runtime_error("PNG encoder unavailable");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    throw std::runtime_error("PNG encoder unavailable");
  }
  std::string out;
  std::vector<png_byte> row(static_cast<std::size_t>(side));
  // libpng reports errors by jumping back here; the structures are freed and the failure becomes
  // an exception.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("PNG encoding failed");
  }
  png_set_write_fn(png, &out, append_png_bytes, nullptr);
  png_set_IHDR(png, info, side, side, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < side; ++y) {
    // Pixel coordinates map to module coordinates shifted by the border; negative or past-width
    // cells are light border, and the low bit of each module byte marks it dark.
    const int my = y / kPixelsPerModule - kBorderModules;
    for (int x = 0; x < side; ++x) {
      const int mx = x / kPixelsPerModule - kBorderModules;
      bool dark = mx >= 0 && my >= 0 && mx < code->width && my < code->width &&
                  (code->data[my * code->width + mx] & 1);
      row[static_cast<std::size_t>(x)] = dark ? 0 : 255;
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace velmora::remote
