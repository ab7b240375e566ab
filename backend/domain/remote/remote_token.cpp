/*
 * Creates, stores, reads, removes and checks the remote-access token. generate_token draws 32
 * random bytes and writes them as unpadded URL-safe Base64 after the prefix. save_token and
 * delete_token go through state_files, while load_token reads the file directly and reports
 * problems in its own words.
 */
#include "domain/remote/remote_token.hpp"

#include "core/json/json_parse.hpp"
#include "core/log/log.hpp"
#include "infra/config/state_files.hpp"
#include "infra/crypto/random.hpp"

#include <nlohmann/json.hpp>

#include <string.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace velmora::remote {
namespace fs = std::filesystem;

namespace {

// Every 3 bytes become 4 characters, and a trailing 1 or 2 bytes become 2 or 3 characters with no
// padding. For 32 bytes, 10 full groups give 40 characters and the last 2 bytes give 3, 43 in all,
// which the reserve matches.
std::string base64url(const unsigned char* data, std::size_t size) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((size * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 2 < size; i += 3) {
    unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (size - i == 1) {
    unsigned v = data[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (size - i == 2) {
    unsigned v = (data[i] << 16) | (data[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

}  // namespace

std::string generate_token() {
  unsigned char bytes[32];
  crypto::random_bytes(bytes, sizeof bytes);
  std::string token(kTokenPrefix);
  token += base64url(bytes, sizeof bytes);
  // Wipes the raw random bytes from the stack once they are encoded.
  explicit_bzero(bytes, sizeof bytes);
  return token;
}

boost::asio::awaitable<void> save_token(const std::string& token, const fs::path& path) {
  auto written = state_files::write(path, nlohmann::json{{"token", token}}.dump(2) + "\n", {.make_folder = true});
  co_await std::move(written);
  log::get("remote")->info("Remote access token saved to {}", path.string());
}

std::optional<std::string> load_token(const fs::path& path) {
  std::error_code ec;
  // A missing file, or one whose existence cannot be checked, gives none without a warning.
  if (!fs::exists(path, ec)) return std::nullopt;
  // The reasons are our own words: a parser's message could quote the file's bytes.
  std::string reason;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    reason = "the file cannot be read";
  } else {
    std::stringstream buffer;
    buffer << in.rdbuf();
    auto doc = json_text::parse_or_discard(buffer.str());
    if (doc.is_discarded()) {
      reason = "not valid JSON";
    } else if (!doc.is_object() || !doc.contains("token")) {
      return std::nullopt;
    } else if (!doc["token"].is_string()) {
      reason = "the token is not a text";
    } else {
      return doc["token"].get<std::string>();
    }
  }
  log::get("remote")->warn("Failed to load remote token from {}: {}", path.string(), reason);
  return std::nullopt;
}

boost::asio::awaitable<void> delete_token(const fs::path& path) {
  bool removed = false;
  try {
    // A filesystem error is swallowed; only a removal that reported true is logged.
    auto removing = state_files::remove(path);
    removed = co_await std::move(removing);
  } catch (const fs::filesystem_error&) {
  }
  if (removed) log::get("remote")->info("Remote access token deleted");
}

boost::asio::awaitable<std::string> rotate_token(const fs::path& path) {
  std::string token = generate_token();
  // If saving throws, the new token is never returned.
  co_await save_token(token, path);
  co_return token;
}

bool validate_token(std::string_view provided, std::string_view expected) {
  // With no expected token nothing matches, not even an empty one.
  if (expected.empty()) return false;
  // Lengths are not secret (every token has the same one); the bytes are compared in full.
  if (provided.size() != expected.size()) {
    (void)crypto::equal_constant_time(expected.data(), expected.data(), expected.size());
    return false;
  }
  return crypto::equal_constant_time(provided.data(), expected.data(), expected.size());
}

std::string token_preview(std::string_view token) {
  // A token shorter than 16 characters is shown whole.
  return std::string(token.substr(0, 16)) + "...";
}

}  // namespace velmora::remote
