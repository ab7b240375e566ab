// The pairing code as a PNG image.
#pragma once
#include <string>
#include <string_view>

namespace velmora::remote {

// The text as a QR code in the smallest version that holds it, error correction M, 8 pixels
// per module and a quiet border of 2 modules: dark modules on a light background, which phone
// cameras read. Throws std::runtime_error when the text cannot be encoded.
std::string qr_png(std::string_view text);

}  // namespace velmora::remote
