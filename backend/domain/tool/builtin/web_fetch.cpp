/*
 * Fetches one http or https URL and returns its body as text, converting HTML to plain text and
 * cutting the result to `max_length` characters. `execute` validates the scheme, then builds an
 * outbound request whose address check is `refused_fetch_address`, bound to the backend's own port
 * from the settings. The body is streamed until it ends, the call is aborted, or a byte cap is
 * reached. It is then decoded by the response charset and truncated by character count, with a
 * trailing note when cut.
 */
#include "domain/tool/builtin/web_fetch.hpp"

#include "infra/config/settings.hpp"
#include "domain/tool/support/web_text.hpp"
#include "infra/http/http_client.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>

namespace velmora {
namespace {
using json = nlohmann::json;

constexpr long long kDefaultMaxLength = 50000;
// The body read stops here: enough bytes for `max_length` characters of any script plus markup,
// without letting one page fill the memory.
constexpr std::size_t kBodyBytesPerChar = 4;
// Floor for the byte cap: the default 50000 characters times 4 is 200000 bytes, below this, so the
// default cap is 262144 bytes.
constexpr std::size_t kMinBodyCap = 256 * 1024;

// ASCII lowercasing, used for the scheme and content-type comparisons.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

std::optional<std::string> refused_fetch_address(const std::string& ip, unsigned port, unsigned own_port) {
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(ip, ec);
  if (ec) return "Connection refused: unreadable address " + ip;
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6());
  bool link_local = false;
  bool local_host = addr.is_loopback() || addr.is_unspecified();
  if (addr.is_v4()) {
    auto b = addr.to_v4().to_bytes();
    link_local = b[0] == 169 && b[1] == 254;  // also the cloud metadata service
  } else {
    link_local = addr.to_v6().is_link_local();  // fe80::/10
  }
  if (link_local) return "Connection refused: " + ip + " is a link-local or metadata address";
  // Only local addresses are refused by port; an own_port of 0 disables this check.
  if (local_host && own_port != 0 && port == own_port)
    return "Connection refused: port " + std::to_string(port) + " is the backend itself";
  return std::nullopt;
}

std::string WebFetchTool::description() const {
  return "Fetch content from a URL and return it as text. Useful for reading documentation, API "
         "responses, and web pages.";
}

json WebFetchTool::parameters_schema() const {
  return {{"type", "object"},
          {"properties",
           {{"url", {{"type", "string"}, {"description", "The URL to fetch"}}},
            {"max_length",
             {{"type", "integer"},
              {"description", "Maximum number of characters to return"},
              {"default", kDefaultMaxLength}}}}},
          {"required", {"url"}}};
}

asio::awaitable<ToolResult> WebFetchTool::execute(json args, const ToolContext& ctx) {
  const std::string url = args.at("url").get<std::string>();
  long long max_length = kDefaultMaxLength;
  // A negative value becomes 0, and a non-integer value keeps the default.
  if (auto it = args.find("max_length"); it != args.end() && it->is_number_integer())
    max_length = std::max<long long>(0, it->get<long long>());

  // Only http and https, decided before anything goes out (libcurl holds redirects to the same).
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) throw std::runtime_error("Invalid URL '" + url + "': " + parsed.error().message());
  std::string scheme = lower(std::string(parsed->scheme()));
  if (scheme != "http" && scheme != "https")
    throw std::runtime_error("Unsupported URL scheme '" + scheme + "': only http and https are fetched");

  unsigned own_port = 0;
  // The port is read from the settings on each call, and stays 0 when there are no settings or the
  // port is not positive.
  if (const auto& s = settings_; s && s->port > 0) own_port = static_cast<unsigned>(s->port);

  net::OutboundRequest req;
  req.url = url;
  req.headers = {{"User-Agent", "Velmora/0.1 (tool; web_fetch)"}};
  req.follow_redirects = true;
  req.total_timeout = std::chrono::seconds(30);
  req.connect_timeout = std::chrono::seconds(30);
  req.idle_timeout = std::chrono::seconds(30);
  // The lambda captures `own_port` by value, so the check does not read the settings again later.
  req.address_check = [own_port](const std::string& ip, unsigned port) {
    return refused_fetch_address(ip, port, own_port);
  };
  // The cap grows with `max_length`: e.g. 100000 characters allow 400000 bytes.
  const std::size_t cap = std::max(kMinBodyCap, static_cast<std::size_t>(max_length) * kBodyBytesPerChar);

  net::ResponseHead head;
  std::string body;
  try {
    net::ResponseStream stream(co_await asio::this_coro::executor, std::move(req));
    head = co_await stream.head();
    // A non-2xx status fails before any of the body is read.
    if (head.status < 200 || head.status > 299)
      co_return ToolResult::fail("HTTP " + std::to_string(head.status) + ": " + url);
    // Abort is checked between pieces; an aborted fetch keeps the partial body and still returns
    // it as text.
    while (!ctx.is_aborted()) {
      auto piece = co_await stream.read();
      if (!piece) break;
      body += *piece;
      // The body is cut to exactly `cap` bytes, and the stream is cancelled so no more is
      // downloaded.
      if (body.size() >= cap) {
        body.resize(cap);
        stream.cancel();
        break;
      }
    }
  } catch (const net::TransportError& e) {
    co_return ToolResult::fail(std::string("Request failed: ") + e.what());
  }

  std::string content_type = head.header("content-type").value_or("");
  std::string text = web::decode_body(body, web::charset_of(content_type));
  // Any content type containing "html", in any case, goes through HTML-to-text conversion.
  if (lower(content_type).find("html") != std::string::npos) text = web::html_to_text(text);

  const auto limit = static_cast<std::size_t>(max_length);
  // Truncation counts characters, not bytes. With `max_length` 0, any non-empty text becomes just
  // the truncation note.
  if (text::length(text) > limit) {
    text = text::prefix(text, limit);
    text += "\n\n... [truncated at " + std::to_string(max_length) + " chars]";
  }
  // `length` is measured after the truncation note is appended.
  json metadata = {{"url", url}, {"status_code", head.status}, {"length", text::length(text)}};
  co_return ToolResult::ok(std::move(text), "Fetched " + text::prefix(url, 60), std::move(metadata));
}

}  // namespace velmora
