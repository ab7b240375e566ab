/*
 * Serves the build's exported web files from compressed tables compiled into the program. Request
 * paths are decoded and normalised to table keys, assets are Brotli-decompressed on each request,
 * and HTML pages get fresh nonces with a matching Content-Security-Policy. find and page_hashes
 * use binary search, so the asset and page tables must be sorted by key. assemble_policy merges
 * the nonces and the page's script hashes into the configured policy, and content_type_for picks
 * the response type.
 */
#include "lib/core/embedded_export.hpp"

#include "lib/core/secure_random.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <stdexcept>

namespace velmora::desktop {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; byte sequences that are not UTF-8 become U+FFFD.
std::string percent_decode(std::string_view in) {
  // Bytes are decoded first and validated as UTF-8 afterwards, so an encoded multi-byte character
  // like "%C3%A9" survives intact.
  std::string raw;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 &&
        hex_value(in[i + 2]) >= 0) {
      raw.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
      i += 2;
    } else {
      raw.push_back(in[i]);
    }
  }
  std::string out;
  const auto* s = reinterpret_cast<const unsigned char*>(raw.data());
  std::size_t n = raw.size(), i = 0;
  while (i < n) {
    unsigned char c = s[i];
    // The lead byte gives the sequence length; continuation bytes and 0xF8 and above give 0, so
    // "%FF" becomes one U+FFFD.
    std::size_t len = c < 0x80         ? 1
                      : (c >> 5) == 6  ? 2
                      : (c >> 4) == 14 ? 3
                      : (c >> 3) == 30 ? 4
                                       : 0;
    bool ok = len > 0 && i + len <= n;
    for (std::size_t k = 1; ok && k < len; ++k) ok = (s[i + k] & 0xC0) == 0x80;
    // Rejects overlong forms, UTF-16 surrogates and code points above U+10FFFF.
    if (ok && len == 2) ok = c >= 0xC2;
    if (ok && len == 3) {
      unsigned cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
      ok = cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF);
    }
    if (ok && len == 4) {
      unsigned cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) |
                    (s[i + 3] & 0x3F);
      ok = cp >= 0x10000 && cp <= 0x10FFFF;
    }
    if (ok) {
      out.append(raw, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped per bad sequence, so a truncated three-byte sequence yields one
      // U+FFFD per byte present.
      i += 1;
    }
  }
  return out;
}

// Splits on both slash kinds and drops empty and "." parts, e.g. "a//./b\c" gives "/a/b/c"; ".."
// parts are kept as ordinary names.
std::string path_key(std::string_view path) {
  std::string key;
  std::string part;
  auto flush = [&] {
    if (!part.empty() && part != ".") key += "/" + part;
    part.clear();
  };
  for (char c : path) {
    if (c == '/' || c == '\\')
      flush();
    else
      part.push_back(c);
  }
  flush();
  return key.empty() ? "/" : key;
}

std::string fresh_nonce() {
  unsigned char b[8];
  fill_random(b, sizeof b);
  std::uint64_t v = 0;
  // Eight random bytes are read big-endian into a 64-bit value and written in decimal, so nonces
  // are digit strings of up to 20 characters.
  for (unsigned char x : b) v = (v << 8) | x;
  return std::to_string(v);
}

// Replaces each occurrence of the placeholder with a fresh nonce; returns the nonces in order.
std::vector<std::string> replace_placeholders(std::string& page, std::string_view placeholder) {
  std::vector<std::string> nonces;
  std::size_t pos = 0;
  while ((pos = page.find(placeholder, pos)) != std::string::npos) {
    nonces.push_back(fresh_nonce());
    page.replace(pos, placeholder.size(), nonces.back());
    // The search resumes after the inserted nonce rather than scanning it.
    pos += nonces.back().size();
  }
  return nonces;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

EmbeddedExport::EmbeddedExport(const ExportTables& tables, std::string configured_policy)
    : tables_(tables), policy_(std::move(configured_policy)) {}

const ExportAsset* EmbeddedExport::find(std::string_view key) const {
  const ExportAsset* begin = tables_.assets;
  const ExportAsset* end = tables_.assets + tables_.asset_count;
  // Binary search over keys; the table must be sorted in the same order as std::string_view
  // comparison.
  auto it = std::lower_bound(begin, end, key,
                             [](const ExportAsset& a, std::string_view k) { return a.key < k; });
  if (it != end && it->key == key) return it;
  return nullptr;
}

std::optional<std::string> EmbeddedExport::lookup(std::string_view key) const {
  const ExportAsset* a = find(key);
  if (!a) return std::nullopt;
  std::string out;
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  const uint8_t* next_in = tables_.blob + a->offset;
  std::size_t avail_in = a->size;
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // Decompresses in 64 KiB chunks until the stream reports anything other than needing more
  // output.
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t buf[65536];
    uint8_t* next_out = buf;
    std::size_t avail_out = sizeof buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
  }
  BrotliDecoderDestroyInstance(st);
  // Truncated input ends as needing more input and is reported as corrupt like any other failure.
  if (r != BROTLI_DECODER_RESULT_SUCCESS)
    throw std::runtime_error("corrupt embedded asset " + std::string(key));
  return out;
}

std::vector<std::string> EmbeddedExport::page_hashes(std::string_view key) const {
  // Hashes shared by all pages come first, followed by the page's own when it has an entry.
  std::vector<std::string> out(tables_.script_hashes,
                               tables_.script_hashes + tables_.script_hash_count);
  const ExportPage* begin = tables_.pages;
  const ExportPage* end = tables_.pages + tables_.page_count;
  auto it = std::lower_bound(begin, end, key,
                             [](const ExportPage& p, std::string_view k) { return p.key < k; });
  if (it != end && it->key == key) out.insert(out.end(), it->hashes, it->hashes + it->count);
  return out;
}

std::string EmbeddedExport::resolve_key(std::string_view request_path) const {
  std::string_view p = request_path;
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  // Only one trailing slash is removed before decoding; e.g. "/docs/" becomes key "/docs", tried
  // as "/docs", "/docs.html", "/docs/index.html", then "/index.html".
  std::string path = percent_decode(p);
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";
  std::string key = path_key(path);
  for (const std::string& candidate :
       {key, key + ".html", key + "/index.html", std::string("/index.html")})
    if (find(candidate)) return candidate;
  // Reached only if "/index.html" itself is missing; serve then sends an empty body.
  return "/index.html";
}

ServedAsset EmbeddedExport::serve(std::string_view request_path) const {
  ServedAsset out;
  out.key = resolve_key(request_path);
  // A missing asset yields empty bytes rather than an error.
  out.bytes = lookup(out.key).value_or(std::string());
  out.content_type = content_type_for(out.key, out.bytes);
  if (out.key == kPreviewFrameKey) {
    // The artifact previews' frame runs code that no build can hash, so its page keeps the
    // configured policy as it is ('unsafe-inline' in force) and is sandboxed to scripts only
    // by the policy itself, also when it is opened on its own.
    out.policy = policy_ + "; sandbox allow-scripts";
  } else if (ends_with(out.key, ".html")) {
    // Script placeholders are replaced before style placeholders, and each occurrence gets its own
    // nonce.
    auto script_nonces = replace_placeholders(out.bytes, kScriptNoncePlaceholder);
    auto style_nonces = replace_placeholders(out.bytes, kStyleNoncePlaceholder);
    out.policy = assemble_policy(policy_, script_nonces, page_hashes(out.key), style_nonces);
  }
  return out;
}

// Keeps directive order and unknown directives as written; whitespace inside each directive
// collapses to single spaces.
std::string assemble_policy(std::string_view configured,
                            const std::vector<std::string>& script_nonces,
                            const std::vector<std::string>& script_hashes,
                            const std::vector<std::string>& style_nonces) {
  std::vector<std::pair<std::string, std::vector<std::string>>> directives;
  std::size_t start = 0;
  while (start <= configured.size()) {
    std::size_t semi = configured.find(';', start);
    std::string_view piece = configured.substr(
        start, semi == std::string_view::npos ? std::string_view::npos : semi - start);
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < piece.size()) {
      while (i < piece.size() && std::isspace(static_cast<unsigned char>(piece[i]))) ++i;
      std::size_t j = i;
      while (j < piece.size() && !std::isspace(static_cast<unsigned char>(piece[j]))) ++j;
      if (j > i) words.emplace_back(piece.substr(i, j - i));
      i = j;
    }
    // The first word is the directive name; empty pieces, such as after a trailing ";", are
    // dropped.
    if (!words.empty()) directives.push_back({words.front(), {words.begin() + 1, words.end()}});
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  auto extend = [&](const std::string& name, const std::vector<std::string>& nonces,
                    const std::vector<std::string>& hashes) {
    // With nothing to add the directive stays untouched, so style-src is unchanged on pages
    // without style placeholders.
    if (nonces.empty() && hashes.empty()) return;
    // Names match exactly and only the first directive of that name is extended; a missing one is
    // appended at the end.
    auto it = std::find_if(directives.begin(), directives.end(),
                           [&](auto& d) { return d.first == name; });
    if (it == directives.end()) {
      directives.push_back({name, {}});
      it = directives.end() - 1;
    }
    auto& sources = it->second;
    // Example: "script-src 'unsafe-inline'" with nonce 42 and hash "'sha256-x'" becomes
    // "script-src 'unsafe-inline' 'self' 'nonce-42' 'sha256-x'".
    if (std::find(sources.begin(), sources.end(), "'self'") == sources.end())
      sources.push_back("'self'");
    for (auto& n : nonces) sources.push_back("'nonce-" + n + "'");
    for (auto& h : hashes) sources.push_back(h);
  };
  extend("script-src", script_nonces, script_hashes);
  extend("style-src", style_nonces, {});
  std::string out;
  for (auto& [name, sources] : directives) {
    if (!out.empty()) out += "; ";
    out += name;
    for (auto& s : sources) out += " " + s;
  }
  return out;
}

std::string content_type_for(std::string_view key, std::string_view bytes) {
  // Font signatures are checked before the extension, so a WOFF or WOFF2 file is typed by its
  // content whatever its name.
  if (bytes.size() >= 4 && bytes.substr(0, 4) == "wOF2") return "font/woff2";
  if (bytes.size() >= 4 && bytes.substr(0, 4) == "wOFF") return "font/woff";
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".webmanifest", "application/manifest+json"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".map", "application/json"},
  };
  std::size_t slash = key.rfind('/');
  std::size_t dot = key.rfind('.');
  // Only a dot after the last slash counts as an extension, so "/a.b/c" has none; matching is
  // case-sensitive.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    auto it = kTypes.find(key.substr(dot));
    if (it != kTypes.end()) return it->second;
  }
  return "application/octet-stream";
}

}  // namespace velmora::desktop
