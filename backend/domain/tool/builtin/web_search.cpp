/*
 * Runs a web search through one of two back ends and formats the hits as numbered title, URL and
 * snippet lines. When the settings hold both a proxy URL and a token, `proxy_search` POSTs JSON to
 * the proxy and reads its knowledge-graph, organic-result and billing fields. Otherwise
 * `page_search` GETs an HTML results page and `parse_search_page` extracts links and snippets with
 * two patterns, unwrapping redirect links through `wrapped_target`. Both paths use
 * `search_request` for 15-second timeouts and an 8 MiB body limit, and share `add_hit_lines`,
 * `join_lines` and `no_results`.
 */
#include "domain/tool/builtin/web_search.hpp"

#include "core/http/form.hpp"

#include "infra/config/settings.hpp"
#include "domain/tool/support/web_text.hpp"
#include "infra/http/http_client.hpp"
#include "core/json/json_parse.hpp"

#include <cctype>

namespace velmora {
namespace {
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

constexpr auto kSearchTimeout = std::chrono::seconds(15);

// The same 15-second limit applies to the whole request, the connect, and idle gaps; bodies are
// limited to 8 MiB.
net::OutboundRequest search_request(std::string method, std::string url) {
  net::OutboundRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.total_timeout = kSearchTimeout;
  req.connect_timeout = kSearchTimeout;
  req.idle_timeout = kSearchTimeout;
  req.max_body_bytes = 8u * 1024 * 1024;
  return req;
}

// Text of a JSON member: texts as they are, other values as JSON, absent as empty.
std::string text_of(const ojson& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// Returns -1 for any character that is not a hex digit, which makes `form_decode` keep a malformed
// escape as written.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding of one query value: "+" as a blank, %XX as its byte.
std::string form_decode(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '+') {
      out += ' ';
    } else if (v[i] == '%' && i + 2 < v.size() + 0 && hex_value(v[i + 1]) >= 0 && hex_value(v[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(v[i + 1]) * 16 + hex_value(v[i + 2]));
      i += 2;
    } else {
      out += v[i];
    }
  }
  return out;
}

// The first value of `uddg` in the address's query, when it has one.
std::optional<std::string> wrapped_target(const std::string& address) {
  auto q = address.find('?');
  if (q == std::string::npos) return std::nullopt;
  std::string_view query(address);
  query.remove_prefix(q + 1);
  if (auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  while (!query.empty()) {
    auto amp = query.find_first_of("&;");
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    auto eq = pair.find('=');
    // Pairs without "=" are skipped, and an empty `uddg` value is passed over, so a later
    // non-empty one can still be returned.
    if (eq == std::string_view::npos) continue;
    if (form_decode(pair.substr(0, eq)) == "uddg") {
      std::string value = form_decode(pair.substr(eq + 1));
      if (!value.empty()) return value;
    }
  }
  return std::nullopt;
}

// Each hit takes three or four lines: the numbered title, the indented URL, the snippet if
// non-empty, and a blank separator.
void add_hit_lines(std::vector<std::string>& lines, std::size_t n, const SearchHit& hit) {
  lines.push_back(std::to_string(n) + ". " + hit.title);
  lines.push_back("   " + hit.url);
  if (!hit.snippet.empty()) lines.push_back("   " + hit.snippet);
  lines.emplace_back();
}

// Joins lines with newlines and adds no trailing newline, though the last hit's blank separator
// leaves one at the end.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// No hits is a successful result, not a failure, so the model sees the plain message.
ToolResult no_results(const std::string& query, json metadata) {
  return ToolResult::ok("No results found.", "Search: " + text::prefix(query, 50), std::move(metadata));
}

asio::awaitable<ToolResult> proxy_search(const std::string& query, std::size_t max_results, std::string base,
                                         const std::string& token) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto req = search_request("POST", base + "/api/search");
  req.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  req.body = json{{"q", query}, {"num", max_results}}.dump();
  net::FetchResult res = co_await net::fetch(std::move(req));
  // 429 and 402 get specific messages; any other non-200 status reports the code.
  if (res.status == 429) co_return ToolResult::fail("Daily search limit reached");
  if (res.status == 402) co_return ToolResult::fail("Insufficient credits for web search");
  if (res.status != 200) co_return ToolResult::fail("Search failed: HTTP " + std::to_string(res.status));

  // Ordered JSON keeps the members in the order of the body, so the five attributes shown are the
  // first five as sent.
  ojson body = json_text::parse<ojson>(res.body);  // a body that is not JSON fails the search
  const ojson empty = ojson::object();
  const ojson& results = body.is_object() && body.contains("results") && body["results"].is_object() ? body["results"] : empty;
  const ojson& billing = body.is_object() && body.contains("billing") && body["billing"].is_object() ? body["billing"] : empty;
  auto number = [&](const char* key) -> json {
    auto it = billing.find(key);
    return it != billing.end() && it->is_number() ? json(*it) : json(0);
  };
  // `charged` is true only for a boolean true; the counters default to 0 when absent or not
  // numbers.
  json meta = {{"charged", billing.contains("charged") && billing["charged"].is_boolean() && billing["charged"].get<bool>()},
               {"credits_deducted", number("credits_deducted")},
               {"daily_searches_used", number("daily_searches_used")},
               {"daily_search_limit", number("daily_search_limit")}};

  std::vector<std::string> lines;
  // The knowledge-graph summary goes before the organic hits, ending with a blank line.
  if (auto kg = results.find("knowledgeGraph"); kg != results.end() && kg->is_object() && !kg->empty()) {
    lines.push_back("[Knowledge Graph] " + text_of(*kg, "title"));
    if (auto t = text_of(*kg, "type"); !t.empty()) lines.push_back("   Type: " + t);
    if (auto d = text_of(*kg, "description"); !d.empty()) lines.push_back("   " + d);
    if (auto attrs = kg->find("attributes"); attrs != kg->end() && attrs->is_object()) {
      int shown = 0;
      // At most five attributes are shown; non-string values are printed as JSON.
      for (auto it = attrs->begin(); it != attrs->end() && shown < 5; ++it, ++shown)
        lines.push_back("   " + it.key() + ": " + (it->is_string() ? it->get<std::string>() : it->dump()));
    }
    lines.emplace_back();
  }

  const ojson* organic = nullptr;
  if (auto o = results.find("organic"); o != results.end() && o->is_array() && !o->empty()) organic = &*o;
  // Without a non-empty organic array, the result is "No results found." carrying only the billing
  // metadata.
  if (!organic) co_return no_results(query, std::move(meta));

  json kept = json::array();
  std::size_t n = 0;
  for (const auto& entry : *organic) {
    // A `max_results` of 0 takes no entries and still returns success with count 0.
    if (n == max_results) break;
    SearchHit hit{text_of(entry, "link"), text_of(entry, "title"), text_of(entry, "snippet")};
    add_hit_lines(lines, ++n, hit);
    kept.push_back({{"url", hit.url}, {"title", hit.title}, {"snippet", hit.snippet}});
  }
  json metadata = {{"query", query}, {"count", n}, {"results", std::move(kept)}};
  // Billing fields are merged into the same metadata object as the query and hits.
  for (auto& [k, v] : meta.items()) metadata[k] = v;
  co_return ToolResult::ok(join_lines(lines),
                           "Search: " + text::prefix(query, 50) + " (" + std::to_string(n) + " results)",
                           std::move(metadata));
}

asio::awaitable<ToolResult> page_search(const std::string& query, std::size_t max_results, std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The query is form-encoded into the `q` parameter of the "/html/" page under `base`.
  auto req = search_request("GET", base + "/html/?q=" + http::form_encode(query));
  req.headers = {{"User-Agent", "Velmora/0.1"}};
  req.follow_redirects = true;
  net::FetchResult res = co_await net::fetch(std::move(req));
  if (res.status < 200 || res.status > 299)
    co_return ToolResult::fail("Search failed: HTTP " + std::to_string(res.status));
  std::string page = web::decode_body(res.body, web::charset_of(res.header("content-type").value_or("")));
  auto hits = parse_search_page(page, max_results);
  // With no hits, the metadata is an empty object, unlike the proxy path.
  if (hits.empty()) co_return no_results(query, json::object());
  std::vector<std::string> lines;
  json kept = json::array();
  for (std::size_t i = 0; i < hits.size(); ++i) {
    add_hit_lines(lines, i + 1, hits[i]);
    kept.push_back({{"url", hits[i].url}, {"title", hits[i].title}, {"snippet", hits[i].snippet}});
  }
  json metadata = {{"query", query}, {"count", hits.size()}, {"results", std::move(kept)}};
  co_return ToolResult::ok(join_lines(lines),
                           "Search: " + text::prefix(query, 50) + " (" + std::to_string(hits.size()) + " results)",
                           std::move(metadata));
}

}  // namespace


// Each pattern is compiled once, on first call, in a function-local static.
std::vector<SearchHit> parse_search_page(std::string_view html, std::size_t max_results) {
  static const web::Pattern links(R"re(<[^>]*class="result__a"[^>]*href="([^"]*)"[^>]*>(.*?)</a>)re", "s");
  static const web::Pattern snippets(R"re(<[^>]*class="result__snippet"[^>]*>(.*?)</(?:a|span|div)>)re", "s");
  auto link_matches = links.find_all(html);
  auto snippet_matches = snippets.find_all(html);
  std::vector<SearchHit> hits;
  // The i-th link is paired with the i-th snippet by position; if there are fewer snippets, the
  // remaining hits have empty snippets.
  for (std::size_t i = 0; i < link_matches.size() && hits.size() < max_results; ++i) {
    SearchHit hit;
    hit.url = link_matches[i][1];
    hit.title = web::strip_tags(link_matches[i][2]);
    if (i < snippet_matches.size()) hit.snippet = web::strip_tags(snippet_matches[i][1]);
    // A redirect link is replaced by its decoded `uddg` target; if none can be extracted, the link
    // is kept as found.
    if (hit.url.find("uddg=") != std::string::npos) {
      if (auto target = wrapped_target(hit.url)) hit.url = std::move(*target);
    }
    hits.push_back(std::move(hit));
  }
  return hits;
}

std::string WebSearchTool::description() const {
  return "Search the web for information. Returns search results with titles and URLs. For "
         "time-sensitive queries, include the current year in the search query to get recent results.";
}

json WebSearchTool::parameters_schema() const {
  return {{"type", "object"},
          {"properties",
           {{"query", {{"type", "string"}, {"description", "The search query"}}},
            {"max_results",
             {{"type", "integer"}, {"description", "Maximum number of results to return"}, {"default", 10}}}}},
          {"required", {"query"}}};
}

asio::awaitable<ToolResult> WebSearchTool::execute(json args, const ToolContext&) {
  const std::string query = args.at("query").get<std::string>();
  std::size_t max_results = 10;
  if (auto it = args.find("max_results"); it != args.end() && it->is_number_integer())
    max_results = static_cast<std::size_t>(std::max<long long>(0, it->get<long long>()));

  // Read at call time: signing in or out takes effect on the next search.
  const auto& settings = settings_;
  std::string proxy_url = settings ? settings->proxy_url : std::string();
  std::string proxy_token = settings ? settings->proxy_token : std::string();
  std::string page_url = settings ? settings->web_search_page_url : std::string();
  try {
    // The proxy is used only when both the URL and the token are non-empty; otherwise the page
    // search runs with `page_url`.
    if (!proxy_url.empty() && !proxy_token.empty())
      co_return co_await proxy_search(query, max_results, proxy_url, proxy_token);
    co_return co_await page_search(query, max_results, page_url);
  } catch (const std::exception& e) {
    co_return ToolResult::fail(std::string("Search failed: ") + e.what());
  }
}

}  // namespace velmora
