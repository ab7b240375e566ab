/*
 * Parses a multipart body incrementally as a state machine: Preamble, then AfterBoundary, Headers
 * and Body for each part, until the closing delimiter sets Done. feed appends bytes to buf_ and
 * process consumes as much as it can, keeping only a tail that may still begin a delimiter.
 * pass_through is a shortcut that hands body bytes to on_data without copying them into buf_.
 * finish must be called when input ends, to catch a missing closing boundary.
 */
#include "domain/files/multipart.hpp"

#include <algorithm>
#include <cctype>

namespace velmora::files {
namespace {

// Limits a part's header block, blank line included, so a header with no end cannot grow buf_
// without limit.
constexpr std::size_t kMaxHeaderBytes = 16 * 1024;

std::string header_lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

// Parameters of a header value such as `form-data; name="file"; filename="a b.txt"`.
std::map<std::string, std::string> header_params(std::string_view value) {
  std::map<std::string, std::string> out;
  // Parameters start after the first ';', so the leading value such as form-data is never taken as
  // one.
  std::size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    std::size_t eq = value.find_first_of("=;", i);
    // A segment with no '=' before the next ';' is skipped; at the end i becomes npos and the loop
    // stops.
    if (eq == std::string_view::npos || value[eq] == ';') {
      i = eq;
      continue;
    }
    std::string key = header_lower(trim(value.substr(i, eq - i)));
    std::size_t j = eq + 1;
    while (j < value.size() && (value[j] == ' ' || value[j] == '\t')) ++j;
    std::string v;
    if (j < value.size() && value[j] == '"') {
      ++j;
      while (j < value.size() && value[j] != '"') {
        // Only an escaped quote is unescaped: browsers send backslashes of names as they are.
        if (value[j] == '\\' && j + 1 < value.size() && value[j + 1] == '"') ++j;
        v += value[j++];
      }
      // Text between a closing quote and the next ';' is dropped; an unclosed quote takes the rest
      // of the value.
      i = value.find(';', j);
    } else {
      std::size_t end = value.find(';', j);
      v = trim(value.substr(j, end == std::string_view::npos ? std::string_view::npos : end - j));
      i = end;
    }
    // emplace keeps the first of duplicate keys.
    out.emplace(std::move(key), std::move(v));
  }
  return out;
}

}  // namespace

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  auto semi = content_type.find(';');
  // Only the type before the first ';' is checked, in any letter case.
  if (header_lower(trim(content_type.substr(0, semi))).rfind("multipart/", 0) != 0) return std::nullopt;
  auto params = header_params(content_type);
  auto it = params.find("boundary");
  if (it == params.end() || it->second.empty() || it->second.size() > 200) return std::nullopt;
  return it->second;
}

MultipartParser::MultipartParser(std::string boundary, Callbacks callbacks)
    : delimiter_("\r\n--" + boundary), cb_(std::move(callbacks)), buf_("\r\n") {}

void MultipartParser::feed(std::string_view bytes) {
  if (state_ == State::Done) return;  // the epilogue is ignored
  if (state_ == State::Body && pass_through(bytes)) return;
  buf_.append(bytes);
  process();
}

// Inside a part, a piece that holds no delimiter goes to on_data where it lies, without being
// copied; only its last bytes, which may begin a delimiter, are kept. False when a delimiter may
// lie in the kept bytes and the piece, which then go the general way.
bool MultipartParser::pass_through(std::string_view bytes) {
  const std::size_t keep = delimiter_.size();
  // Applies only when buf_ holds at most one delimiter's length and the piece is longer than that,
  // so no older bytes wait in buf_.
  if (buf_.size() > keep || bytes.size() <= keep || !cb_.on_data) return false;
  // A delimiter that starts in the kept bytes ends within the piece's first keep - 1 bytes.
  std::string joint = buf_;
  // With a 10-byte delimiter, one starting at the last buffered byte ends at the piece's ninth
  // byte, so this joint covers every delimiter straddling old and new bytes.
  joint.append(bytes.substr(0, keep - 1));
  if (joint.find(delimiter_) != std::string::npos) return false;
  if (bytes.find(delimiter_) != std::string_view::npos) return false;
  // The buffered tail goes first to keep data in order; the piece's last keep bytes become the new
  // buffer.
  if (!buf_.empty()) cb_.on_data(buf_);
  cb_.on_data(bytes.substr(0, bytes.size() - keep));
  buf_.assign(bytes.substr(bytes.size() - keep));
  return true;
}

void MultipartParser::finish() {
  if (state_ != State::Done) throw MultipartError("Multipart body ended before its closing boundary");
}

void MultipartParser::process() {
  // Consumed bytes are erased once, after the loop, rather than at each step.
  std::size_t pos = 0;  // consumed bytes of buf_
  const std::size_t keep = delimiter_.size();
  for (;;) {
    std::string_view view(buf_);
    view.remove_prefix(pos);
    if (state_ == State::Preamble || state_ == State::Body) {
      auto hit = view.find(delimiter_);
      if (hit == std::string_view::npos) {
        // Everything except a possible start of the delimiter is settled.
        std::size_t safe = view.size() > keep ? view.size() - keep : 0;
        if (state_ == State::Body && safe && cb_.on_data) cb_.on_data(view.substr(0, safe));
        pos += safe;
        break;
      }
      if (state_ == State::Body) {
        // The CRLF before '--' belongs to the delimiter, so it never reaches on_data.
        if (hit && cb_.on_data) cb_.on_data(view.substr(0, hit));
        if (cb_.on_part_end) cb_.on_part_end();
      }
      pos += hit + delimiter_.size();
      state_ = State::AfterBoundary;
    } else if (state_ == State::AfterBoundary) {
      // Optional padding, then "--" (the end) or CRLF (another part).
      std::size_t i = 0;
      while (i < view.size() && (view[i] == ' ' || view[i] == '\t')) ++i;
      // Waits until two bytes follow the padding before deciding.
      if (view.size() < i + 2) break;
      if (view.substr(i, 2) == "--") {
        state_ = State::Done;
        // Everything after the closing '--' is dropped, as later feeds are.
        pos = buf_.size();
        break;
      }
      if (view.substr(i, 2) != "\r\n") throw MultipartError("Malformed multipart boundary line");
      pos += i + 2;
      state_ = State::Headers;
    } else if (state_ == State::Headers) {
      std::size_t end;
      std::string_view block;
      // A CRLF straight away means a part with no headers.
      if (view.substr(0, 2) == "\r\n") {
        end = 2;
      } else {
        auto hit = view.find("\r\n\r\n");
        if (hit == std::string_view::npos) {
          if (view.size() > kMaxHeaderBytes) throw MultipartError("Multipart part headers too large");
          if (view.size() < 2) break;
          break;
        }
        block = view.substr(0, hit);
        end = hit + 4;
      }
      if (end > kMaxHeaderBytes) throw MultipartError("Multipart part headers too large");
      PartHeaders part;
      std::size_t start = 0;
      while (start < block.size()) {
        auto eol = block.find("\r\n", start);
        if (eol == std::string_view::npos) eol = block.size();
        std::string_view line = block.substr(start, eol - start);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) throw MultipartError("Malformed multipart header");
        // A repeated header name keeps its last value.
        part.headers[header_lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
        start = eol + 2;
      }
      if (auto cd = part.headers.find("content-disposition"); cd != part.headers.end()) {
        auto params = header_params(cd->second);
        if (auto n = params.find("name"); n != params.end()) part.name = n->second;
        if (auto f = params.find("filename"); f != params.end()) part.filename = f->second;
      }
      if (auto ct = part.headers.find("content-type"); ct != part.headers.end())
        part.content_type = ct->second;
      if (cb_.on_part_begin) cb_.on_part_begin(part);
      pos += end;
      state_ = State::Body;
    } else {
      // Done: any remaining bytes are discarded.
      pos = buf_.size();
      break;
    }
  }
  buf_.erase(0, pos);
}

}  // namespace velmora::files
