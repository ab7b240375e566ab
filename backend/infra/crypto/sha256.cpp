/*
 * Computes SHA-256 through libcrypto's EVP functions, which are looked up once, on first use, and
 * kept in a function-local static. Every call goes through library(), which throws again on each
 * call if binding failed, so a missing library shows up when a Sha256 is constructed. Each Sha256
 * owns one EVP context from construction to destruction; update can be called any number of times
 * before the single finish.
 */
#include "infra/crypto/sha256.hpp"

#include "infra/dynlib/shared_library.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace velmora::crypto {
namespace {

struct Library {
  decltype(&::EVP_MD_CTX_new) ctx_new;
  decltype(&::EVP_MD_CTX_free) ctx_free;
  decltype(&::EVP_sha256) sha256;
  decltype(&::EVP_DigestInit_ex) init;
  decltype(&::EVP_DigestUpdate) update;
  decltype(&::EVP_DigestFinal_ex) finish;
  std::string error;
};

const Library& library() {
  // Initialized once, thread-safely, by the first caller; later calls reuse the bound pointers and
  // only recheck the stored error.
  static const Library once = [] {
    Library l{};
    // The soname of the ABI that <openssl/evp.h> describes.
    dynlib::SharedLibrary so("libcrypto.so.3");
    so.bind(l.ctx_new, "EVP_MD_CTX_new");
    so.bind(l.ctx_free, "EVP_MD_CTX_free");
    so.bind(l.sha256, "EVP_sha256");
    so.bind(l.init, "EVP_DigestInit_ex");
    so.bind(l.update, "EVP_DigestUpdate");
    so.bind(l.finish, "EVP_DigestFinal_ex");
    l.error = so.error();
    return l;
  }();
  if (!once.error.empty()) throw std::runtime_error("SHA-256 is unavailable: " + once.error);
  return once;
}

}  // namespace

Sha256::Sha256() {
  const auto& l = library();
  auto* ctx = l.ctx_new();
  if (!ctx || l.init(ctx, l.sha256(), nullptr) != 1) {
    l.ctx_free(ctx);
    throw std::runtime_error("SHA-256 failed");
  }
  ctx_ = ctx;
}

Sha256::~Sha256() { library().ctx_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::string_view bytes) {
  if (library().update(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size()) != 1)
    throw std::runtime_error("SHA-256 failed");
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  // len receives the written length, and any value other than 32 bytes counts as a failure.
  if (library().finish(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len) != 1 || len != out.size())
    throw std::runtime_error("SHA-256 failed");
  return out;
}

Sha256Digest sha256(std::string_view bytes) {
  Sha256 md;
  md.update(bytes);
  return md.finish();
}

std::string hex(const Sha256Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (unsigned char b : digest) {
    // High nibble first: byte 0x3A gives "3a", so 32 bytes give 64 characters.
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

}  // namespace velmora::crypto
