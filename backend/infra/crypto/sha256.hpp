// SHA-256 by libcrypto, which is opened on the first digest: an idle backend does not map it.
#pragma once
#include <array>
#include <string>
#include <string_view>

namespace velmora::crypto {

using Sha256Digest = std::array<unsigned char, 32>;

// A digest over pieces. Throws std::runtime_error when libcrypto cannot be used.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The digest of everything given so far; ends the digest (call once).
  Sha256Digest finish();

 private:
  void* ctx_;
};

Sha256Digest sha256(std::string_view bytes);
// Lower-case hexadecimal.
std::string hex(const Sha256Digest& digest);

}  // namespace velmora::crypto
