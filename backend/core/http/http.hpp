// The HTTP vocabulary of the backend: requests, responses (whole or streamed), errors, router.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora {
namespace asio = boost::asio;

// True for a Host header value naming the loopback interface (any port).
bool is_loopback_host(std::string_view host);
}

namespace velmora::http {
using json = nlohmann::json;

struct CaseInsensitiveLess {
  bool operator()(std::string_view a, std::string_view b) const;
  using is_transparent = void;
};

// The body of a request whose route takes it as a stream (BodyMode::streamed): read piece by
// piece from the connection, with no bound on its size.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // The next piece of the body, valid until the next call; empty once the whole body is read.
  // Throws HttpError 400 when the body is malformed or ends early (the peer went away).
  virtual asio::awaitable<std::string_view> read() = 0;
};

struct Request {
  std::string method;  // upper case: GET, POST, ...
  std::string target;  // raw request target
  std::string path;    // percent-decoded, normalised path ("/api/x"), no query
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  std::map<std::string, std::string, CaseInsensitiveLess> headers;
  std::string body;              // the whole body, unless the route streams it
  BodyReader* body_reader = nullptr;  // set instead of `body` for a streamed body
  std::string peer_address;  // remote IP as text
  std::map<std::string, std::string> params;  // path parameters of the matched route

  std::optional<std::string> query_param(std::string_view name) const;
  std::optional<std::string> header(std::string_view name) const;
  const std::string& param(const std::string& name) const;  // throws if absent
  // The body parsed as JSON; a body that is not JSON is a 422.
  json json_body() const;
  // A loopback peer, a loopback Host (or none) and no X-Forwarded-For header.
  bool is_local() const;
};

// Writes the body of a streamed response; write() returns false once the peer is gone
// or the server is shutting down, and the producer should then stop.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  virtual asio::awaitable<bool> write(std::string_view chunk) = 0;
  virtual bool closed() const = 0;
};

using StreamBody = std::function<asio::awaitable<void>(StreamWriter&)>;

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  StreamBody stream;  // when set, body is ignored and this produces the body in chunks

  void set_header(std::string name, std::string value);
  std::optional<std::string> get_header(std::string_view name) const;

  static Response json_body(const json& value, int status = 200);
  static Response text(std::string body, std::string content_type = "text/plain; charset=utf-8",
                       int status = 200);
  static Response error(int status, const json& detail);  // {"detail": detail}
  static Response streamed(std::string content_type, StreamBody body);
};

// Thrown by handlers; answered as {"detail": detail} with the status.
struct HttpError : std::exception {
  int status;
  json detail;
  std::string message;
  HttpError(int status, json detail);
  const char* what() const noexcept override { return message.c_str(); }
};

// One entry of a 422 answer.
struct ValidationProblem {
  std::vector<std::string> loc;  // e.g. {"body", "text"}
  std::string msg;
  std::string type;  // e.g. "missing", "string_type"
};
// Throws a 422 whose detail is the list of problems.
[[noreturn]] void throw_validation(const std::vector<ValidationProblem>& problems);
// The one 422 for a request body that is not a JSON object.
[[noreturn]] void throw_body_not_object();
// The request body as a JSON object (422 when it is not JSON or not an object).
json object_body(const Request& req);

// Small helpers to read typed JSON fields with 422 on a wrong type.
// A missing required field is a 422 "missing"; null counts as missing for optional ones.
std::string require_string(const json& body, const std::string& field);
std::optional<std::string> optional_string(const json& body, const std::string& field);

// A path from outside: a NUL byte ends it early for the operating system, so that
// "/etc/hostname\0.png" would name another file than it shows. Such a path is refused with
// 400 "Invalid path: contains a NUL byte"; others come back unchanged.
const std::string& checked_path(const std::string& path);
inline std::optional<std::string> checked_path(std::optional<std::string> path) {
  if (path) checked_path(*path);
  return path;
}
std::optional<long long> optional_int(const json& body, const std::string& field);
std::optional<bool> optional_bool(const json& body, const std::string& field);

using Handler = std::function<asio::awaitable<Response>(Request&)>;

// Whether the server reads a route's body whole (bounded) before the handler, or hands the
// handler a BodyReader after the request policy has accepted the request.
enum class BodyMode { whole, streamed };

// Routes are tried in the order they were added; "{name}" matches one segment,
// "{name:path}" matches the rest of the path including slashes.
class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  void add(std::string method, std::string pattern, Handler handler, BodyMode mode = BodyMode::whole);
  void get(std::string pattern, Handler h) { add("GET", std::move(pattern), std::move(h)); }
  void post(std::string pattern, Handler h, BodyMode mode = BodyMode::whole) {
    add("POST", std::move(pattern), std::move(h), mode);
  }
  void put(std::string pattern, Handler h) { add("PUT", std::move(pattern), std::move(h)); }
  void patch(std::string pattern, Handler h) { add("PATCH", std::move(pattern), std::move(h)); }
  void del(std::string pattern, Handler h) { add("DELETE", std::move(pattern), std::move(h)); }

  // 404 when no pattern matches the path, 405 when one matches with another method.
  asio::awaitable<Response> dispatch(Request& req) const;
  // True when the route that dispatch would choose for this method and path streams its body.
  bool streams_body(const Request& req) const;

 private:
  struct Route;
  std::vector<std::unique_ptr<Route>> routes_;
};

// The path as routes and the request guard see it: "/" for an empty path, runs of slashes
// collapsed to one. Dot segments stay: the static file lookups refuse them.
std::string normalise_path(std::string_view decoded);

// Percent-decoding of a path or query component ('+' is a space only in queries).
std::string percent_decode(std::string_view in, bool plus_as_space = false);
std::string percent_encode(std::string_view in);

}  // namespace velmora::http
