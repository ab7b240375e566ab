/*
 * Implements the request, response, error and routing types declared with it. Router::dispatch
 * tries routes in insertion order, fills Request::params from the first route whose pattern and
 * method both match, and awaits its handler. Handlers read the body through json_body, object_body
 * and the typed field readers, which report bad input by throwing a 422 HttpError through
 * throw_validation. Response factories build whole or streamed answers. percent_decode and
 * normalise_path give paths the form that routes are matched against.
 */
#include "core/http/http.hpp"

#include "common/text.hpp"
#include "core/json/json_parse.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace velmora {
namespace {
// True only for a non-empty run of ASCII digits, so "localhost:" with an empty port is refused.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}
}  // namespace

// Trims and lower-cases the host, then splits it into a name and an optional port; a bracketed
// IPv6 literal keeps its brackets so that it can equal "[::1]". Example: "LocalHost:8080" gives
// name "localhost" and port "8080", so the result is true; "127.0.0.1.example" is false.
bool is_loopback_host(std::string_view host) {
  std::string h = text::lower(text::trim(host));
  std::string name;
  if (!h.empty() && h.front() == '[') {
    auto close = h.find(']');
    if (close == std::string::npos) return false;
    name = h.substr(0, close + 1);
    std::string rest = h.substr(close + 1);
    // After the closing bracket only nothing, or ':' followed by digits, may follow; "[::1]x" is
    // refused.
    if (!rest.empty() && !(rest[0] == ':' && all_digits(rest.substr(1)))) return false;
  } else {
    auto colon = h.find(':');
    name = h.substr(0, colon);
    // An unbracketed host splits at its first colon, so a bare "::1" leaves the text ":1", which
    // fails the digit test.
    if (colon != std::string::npos && !all_digits(h.substr(colon + 1))) return false;
  }
  return name == "127.0.0.1" || name == "localhost" || name == "[::1]";
}

}  // namespace velmora

namespace velmora::http {

// Orders names ignoring ASCII case, so "Host" and "host" are one header key. Elsewhere, equality
// is tested as neither name being less than the other.
bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
  });
}

// When a name repeats, the first value is returned. Unlike header(), the comparison is
// case-sensitive.
std::optional<std::string> Request::query_param(std::string_view name) const {
  for (const auto& [k, v] : query)
    if (k == name) return v;
  return std::nullopt;
}

std::optional<std::string> Request::header(std::string_view name) const {
  // The transparent comparator lets find take the string_view without building a std::string.
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

const std::string& Request::param(const std::string& name) const {
  auto it = params.find(name);
  // If the matched route defines no parameter by this name, std::logic_error is thrown rather than
  // an HttpError.
  if (it == params.end()) throw std::logic_error("route has no parameter " + name);
  return it->second;
}

namespace {

// The length of the well-formed UTF-8 sequence at s[i], or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  if (c < 0x80) return 1;
  // The lead byte sets the length: C2-DF gives two bytes, E0-EF three, and F0-F4 four. A lead byte
  // of C0, C1, F5-FF or 80-BF gives 0.
  std::size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
  // A sequence cut off by the end of the text counts as invalid and is not read past the end.
  if (n == 0 || i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k)
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  // Only the second byte decides the remaining exclusions. Example: E0 80 80 would encode U+0000
  // in three bytes, and it is refused because 0x80 < 0xA0.
  unsigned char d = byte(i + 1);
  if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d > 0x9F) || (c == 0xF0 && d < 0x90) || (c == 0xF4 && d > 0x8F))
    return 0;  // overlong forms, surrogates, beyond U+10FFFF
  return n;
}

// The parser's message quotes what it read last, which may be the offending bytes themselves:
// those are written as \xNN so that the answer stays valid UTF-8.
std::string printable(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    // Valid sequences are copied unchanged. A byte that starts no valid sequence becomes \xNN and
    // the scan advances one byte, so "a", FF, "b" becomes "a\xFFb".
    if (std::size_t n = utf8_sequence(s, i)) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    static const char* hex = "0123456789ABCDEF";
    unsigned char c = static_cast<unsigned char>(s[i++]);
    out += "\\x";
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

}  // namespace

json Request::json_body() const {
  // The checks run in order. An empty body gives a 422 "missing", the nesting depth is then
  // checked on the raw text, and only after that is the body parsed.
  if (body.empty()) throw_validation({{{"body"}, "Field required", "missing"}});
  // A body that is too deep is refused with the message of a default-constructed TooDeep and never
  // reaches json::parse.
  if (json_text::exceeds_depth(body))
    throw_validation({{{"body"}, std::string("JSON decode error: ") + json_text::TooDeep().what(), "json_invalid"}});
  try {
    return json::parse(body);
  } catch (const json::parse_error& e) {
    throw_validation({{{"body"}, "JSON decode error: " + printable(e.what()), "json_invalid"}});
  } catch (const json::out_of_range& e) {
    // A number beyond the range of a double (1e99999) is no valid body either.
    throw_validation({{{"body"}, "JSON decode error: " + printable(e.what()), "json_invalid"}});
  }
}

bool Request::is_local() const {
  // Any X-Forwarded-For header makes the request non-local, whatever the peer address is.
  if (header("x-forwarded-for")) return false;
  // A request for another host name reached us through DNS rebinding or a tunnel.
  if (auto host = header("host"); host && !is_loopback_host(*host)) return false;
  // The peer text must be one of four exact spellings, including the IPv4-mapped IPv6 form; other
  // 127.x addresses do not count.
  return peer_address == "127.0.0.1" || peer_address == "::1" || peer_address == "localhost" ||
         peer_address == "::ffff:127.0.0.1";
}

// An existing header is replaced in place and keeps its first spelling and position. Setting
// "content-type" after "Content-Type" therefore leaves one entry.
void Response::set_header(std::string name, std::string value) {
  for (auto& [k, v] : headers) {
    if (!CaseInsensitiveLess{}(k, name) && !CaseInsensitiveLess{}(name, k)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string> Response::get_header(std::string_view name) const {
  // The first case-insensitive match wins, found by a linear scan of the vector.
  for (const auto& [k, v] : headers)
    if (!CaseInsensitiveLess{}(k, name) && !CaseInsensitiveLess{}(name, k)) return v;
  return std::nullopt;
}

Response Response::json_body(const json& value, int status) {
  Response r;
  r.status = status;
  // Writes compact output; the replace handler substitutes invalid UTF-8 in strings instead of
  // throwing.
  r.body = value.dump(-1, ' ', false, json::error_handler_t::replace);
  r.set_header("Content-Type", "application/json");
  return r;
}

Response Response::text(std::string body, std::string content_type, int status) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.set_header("Content-Type", std::move(content_type));
  return r;
}

Response Response::error(int status, const json& detail) {
  // Example: error(404, "Not Found") answers {"detail":"Not Found"} with status 404.
  return json_body(json{{"detail", detail}}, status);
}

Response Response::streamed(std::string content_type, StreamBody body) {
  // The status stays at the default 200 and body stays empty; the stream callback produces all the
  // content.
  Response r;
  r.set_header("Content-Type", std::move(content_type));
  r.stream = std::move(body);
  return r;
}

HttpError::HttpError(int s, json d) : status(s), detail(std::move(d)) {
  // This text is what what() returns. A string detail is used as it is; any other detail, such as
  // the list from throw_validation, becomes compact JSON.
  message = detail.is_string() ? detail.get<std::string>() : detail.dump(-1, ' ', false, json::error_handler_t::replace);
}

const std::string& checked_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) throw HttpError(400, "Invalid path: contains a NUL byte");
  // Returns the same reference, so a caller can check a path and use it in one expression.
  return path;
}

void throw_validation(const std::vector<ValidationProblem>& problems) {
  json list = json::array();
  // Each problem becomes an object with "loc", "msg" and "type", where loc is an array such as
  // ["body","text"]. The whole list becomes the HttpError detail.
  for (const auto& p : problems) list.push_back({{"loc", p.loc}, {"msg", p.msg}, {"type", p.type}});
  throw HttpError(422, list);
}

void throw_body_not_object() {
  throw_validation({{{"body"}, "Input should be a valid dictionary", "dict_type"}});
}

json object_body(const Request& req) {
  json body = req.json_body();
  if (!body.is_object()) throw_body_not_object();
  return body;
}

namespace {
// Shared by the typed readers. A body that is not an object gives the dict_type 422. An absent key
// and an explicit null both return nullptr, which require_string turns into "missing" and the
// optional readers turn into none.
const json* field_of(const json& body, const std::string& field) {
  if (!body.is_object()) throw_body_not_object();
  auto it = body.find(field);
  if (it == body.end() || it->is_null()) return nullptr;
  return &*it;
}
}  // namespace

std::string require_string(const json& body, const std::string& field) {
  const json* v = field_of(body, field);
  if (!v) throw_validation({{{"body", field}, "Field required", "missing"}});
  if (!v->is_string())
    throw_validation({{{"body", field}, "Input should be a valid string", "string_type"}});
  return v->get<std::string>();
}

std::optional<std::string> optional_string(const json& body, const std::string& field) {
  const json* v = field_of(body, field);
  if (!v) return std::nullopt;
  if (!v->is_string())
    throw_validation({{{"body", field}, "Input should be a valid string", "string_type"}});
  return v->get<std::string>();
}

std::optional<long long> optional_int(const json& body, const std::string& field) {
  const json* v = field_of(body, field);
  if (!v) return std::nullopt;
  // Only JSON integers pass; 3.0 or "3" gives int_type.
  if (!v->is_number_integer())
    throw_validation({{{"body", field}, "Input should be a valid integer", "int_type"}});
  return v->get<long long>();
}

std::optional<bool> optional_bool(const json& body, const std::string& field) {
  const json* v = field_of(body, field);
  if (!v) return std::nullopt;
  if (!v->is_boolean())
    throw_validation({{{"body", field}, "Input should be a valid boolean", "bool_type"}});
  return v->get<bool>();
}

// ---- router ----

struct Router::Route {
  std::string method;
  struct Segment {
    std::string text;  // literal text, or parameter name
    bool param = false;
    bool rest = false;  // {name:path}
  };
  std::vector<Segment> segments;
  Handler handler;
  // Tells the server whether to read the body whole or hand the handler a BodyReader; streams_body
  // reads it.
  BodyMode mode = BodyMode::whole;

  // A GET route also answers HEAD; no other method is aliased.
  bool serves(const std::string& m) const { return method == m || (m == "HEAD" && method == "GET"); }

  // Drops one leading slash, then splits at every '/', keeping empty pieces: "/a//b/" gives "a",
  // "", "b", "". Because the loop runs while i <= size, a trailing slash adds a final empty piece,
  // and both "" and "/" give one empty piece.
  static std::vector<std::string_view> split(std::string_view path) {
    std::vector<std::string_view> out;
    size_t i = 0;
    if (!path.empty() && path[0] == '/') i = 1;
    while (i <= path.size()) {
      size_t j = path.find('/', i);
      if (j == std::string_view::npos) j = path.size();
      out.push_back(path.substr(i, j - i));
      i = j + 1;
    }
    return out;
  }

  // Consumes the path one segment at a time. A literal must equal the piece, a {name} must be
  // non-empty, and a {name:path} takes the rest, slashes included. Example: with
  // "/files/{p:path}", "/files/a/b" gives p="a/b", and "/files" ends after "files", so p="".
  bool match(std::string_view path, std::map<std::string, std::string>& params) const {
    std::string_view rest = path;
    if (!rest.empty() && rest[0] == '/') rest.remove_prefix(1);
    for (size_t i = 0; i < segments.size(); ++i) {
      const auto& seg = segments[i];
      if (seg.rest) {
        params[seg.text] = std::string(rest);
        return true;
      }
      size_t j = rest.find('/');
      std::string_view piece = rest.substr(0, j);
      bool last = i + 1 == segments.size();
      if (seg.param) {
        if (piece.empty()) return false;
        params[seg.text] = std::string(piece);
      } else if (piece != seg.text) {
        return false;
      }
      // At the last segment the path must end, so "/a/b/" does not match the pattern "/a/b".
      if (last) return j == std::string_view::npos;
      if (j == std::string_view::npos) {
        // Path ended; only a following {x:path} may match an empty rest.
        if (i + 2 == segments.size() && segments[i + 1].rest) {
          params[segments[i + 1].text] = "";
          return true;
        }
        return false;
      }
      rest.remove_prefix(j + 1);
    }
    return rest.empty();
  }
};

Router::Router() = default;
Router::~Router() = default;

// Turns each pattern piece into a segment: "{id}" becomes a parameter named id and "{p:path}" a
// rest parameter. A colon with any other suffix, as in "{n:int}", gives a one-segment parameter
// named n. Routes keep insertion order, which is the order dispatch tries them in.
void Router::add(std::string method, std::string pattern, Handler handler, BodyMode mode) {
  auto r = std::make_unique<Route>();
  r->method = std::move(method);
  r->handler = std::move(handler);
  r->mode = mode;
  for (auto piece : Route::split(pattern)) {
    Route::Segment seg;
    if (piece.size() >= 2 && piece.front() == '{' && piece.back() == '}') {
      std::string_view inner = piece.substr(1, piece.size() - 2);
      seg.param = true;
      if (auto c = inner.find(':'); c != std::string_view::npos) {
        seg.rest = inner.substr(c + 1) == "path";
        inner = inner.substr(0, c);
      }
      seg.text = std::string(inner);
    } else {
      seg.text = std::string(piece);
    }
    r->segments.push_back(std::move(seg));
  }
  routes_.push_back(std::move(r));
}

asio::awaitable<Response> Router::dispatch(Request& req) const {
  bool path_matched = false;
  for (const auto& r : routes_) {
    // Each route gets a fresh map because a failed match may already have written some parameters.
    std::map<std::string, std::string> params;
    if (!r->match(req.path, params)) continue;
    // A path match with the wrong method only records a possible 405 and the search goes on, so a
    // later route with the same pattern and the right method still runs.
    if (!r->serves(req.method)) {
      path_matched = true;
      continue;
    }
    req.params = std::move(params);
    co_return co_await r->handler(req);
  }
  if (path_matched) co_return Response::error(405, "Method Not Allowed");
  co_return Response::error(404, "Not Found");
}

bool Router::streams_body(const Request& req) const {
  for (const auto& r : routes_) {
    std::map<std::string, std::string> params;
    // Uses the same order and match rules as dispatch. A path that would give a 404 or a 405
    // counts as not streamed.
    if (r->serves(req.method) && r->match(req.path, params)) return r->mode == BodyMode::streamed;
  }
  return false;
}

// ---- percent coding ----

std::string normalise_path(std::string_view decoded) {
  // Adds a leading '/' when it is missing and drops each '/' that follows another, so "a//b"
  // becomes "/a/b" and "" becomes "/". A trailing slash stays.
  std::string out;
  out.reserve(decoded.size() + 1);
  if (decoded.empty() || decoded.front() != '/') out.push_back('/');
  for (char c : decoded) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  return out;
}

std::string percent_decode(std::string_view in, bool plus_as_space) {
  std::string out;
  out.reserve(in.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    // A '%' needs two hex digits after it to be decoded; "%41" gives "A", while "%4" at the end
    // and "%zz" are kept literally.
    if (c == '%' && i + 2 < in.size()) {
      int hi = hex(in[i + 1]), lo = hex(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // Decoded bytes are unrestricted: "%00" gives a NUL byte and "%2F" gives a '/'.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    // A '+' decoded from "%2B" never reaches this line, so it stays a plus even when plus_as_space
    // is set.
    out.push_back(plus_as_space && c == '+' ? ' ' : c);
  }
  return out;
}

// Unlike form_encode, a space becomes "%20" rather than '+'.
std::string percent_encode(std::string_view in) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : in) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

}  // namespace velmora::http
