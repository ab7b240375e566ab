/*
 * Implements the OpenRouter provider on top of the OpenAI-compatible provider. list_models fetches
 * /models with retries, parses each entry into a ModelInfo and adds virtual free models copied
 * from PLATFORM_FREE_MODELS rows. The result is cached for cache_ttl_. stream_chat maps virtual
 * ids to their real ids, merges the provider-routing extra body and hands the request to
 * OpenAICompatProvider::stream_chat. update_api_key swaps the client and clears the cache, so the
 * next listing is fetched again.
 */
#include "domain/provider/openrouter.hpp"

#include "infra/config/settings.hpp"
#include "core/log/log.hpp"
#include "infra/http/http_client.hpp"
#include "core/json/json_parse.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace velmora {
namespace {

auto openrouter_log() { return log::get("provider"); }

// The product's public home page, sent as the referrer OpenRouter shows.
constexpr const char* kHomePage = "https://velmora.app";

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool contains(const std::string& haystack, const char* needle) { return haystack.find(needle) != std::string::npos; }

// Gives a static empty object when the key is missing or not an object, so find can be called on
// the result without checks.
const json& object_or_empty(const json& entry, const char* key) {
  static const json empty = json::object();
  auto it = entry.find(key);
  return it == entry.end() || !it->is_object() ? empty : *it;
}

// A price per token (decimal text or number) as USD per million tokens.
double per_million(const json& pricing, const char* key) {
  auto it = pricing.find(key);
  if (it == pricing.end() || it->is_null()) return 0.0;
  double v = 0.0;
  if (it->is_number()) {
    v = it->get<double>();
  } else if (it->is_string()) {
    const std::string& s = it->get_ref<const std::string&>();
    char* end = nullptr;
    v = std::strtod(s.c_str(), &end);
    // Text that does not start with a number counts as 0; "0.000002" gives 0.000002 × 1,000,000 =
    // 2.0 USD per million.
    if (end == s.c_str()) v = 0.0;
  }
  return v * 1'000'000.0;
}


// Connection failures and time limits are retried; other transport errors are not.
bool retryable_listing_failure(const net::TransportError& e) {
  return e.kind == net::TransportErrorKind::connect || e.kind == net::TransportErrorKind::connect_timeout ||
         e.kind == net::TransportErrorKind::read_timeout || e.kind == net::TransportErrorKind::total_timeout;
}

}  // namespace

ModelInfo parse_openrouter_model(const json& entry) {
  ModelInfo m;
  if (!entry.is_object()) return m;
  // id becomes empty when missing or not a string; the name falls back to the id.
  m.id = entry.value("id", json("")).is_string() ? entry.value("id", "") : "";
  std::string name = entry.contains("name") && entry["name"].is_string() ? entry["name"].get<std::string>() : "";
  m.name = name.empty() ? m.id : name;
  m.provider_id = "openrouter";
  std::string lid = lower(m.id);

  auto& caps = m.capabilities;
  // Function calling is set when any supported parameter name contains "tool", such as "tools" or
  // "tool_choice".
  if (auto sp = entry.find("supported_parameters"); sp != entry.end() && sp->is_array())
    for (const auto& p : *sp)
      if (p.is_string() && contains(p.get<std::string>(), "tool")) caps.function_calling = true;
  const json& arch = object_or_empty(entry, "architecture");
  if (auto mod = arch.find("modality"); mod != arch.end() && mod->is_string())
    caps.vision = contains(mod->get<std::string>(), "image");
  // Reasoning and prompt caching are guessed from substrings of the lower-cased id: any id
  // containing "r1" counts as reasoning.
  caps.reasoning = contains(lid, "reasoning") || contains(lid, "think") || contains(lid, "r1");
  caps.json_output = true;
  if (auto cl = entry.find("context_length"); cl != entry.end() && cl->is_number()) caps.max_context = cl->get<long long>();
  const json& top = object_or_empty(entry, "top_provider");
  if (auto mo = top.find("max_completion_tokens"); mo != top.end() && mo->is_number())
    caps.max_output = mo->get<long long>();
  caps.prompt_caching =
      contains(lid, "claude") || contains(lid, "minimax") || contains(lid, "gpt-4") || contains(lid, "gpt-3.5");

  const json& pricing = object_or_empty(entry, "pricing");
  m.pricing.prompt = per_million(pricing, "prompt");
  m.pricing.completion = per_million(pricing, "completion");

  m.metadata = {{"description", entry.contains("description") && entry["description"].is_string()
                                    ? entry["description"]
                                    : json("")},
                {"architecture", entry.contains("architecture") ? entry["architecture"] : json(nullptr)},
                {"per_request_limits", entry.contains("per_request_limits") ? entry["per_request_limits"] : json(nullptr)}};
  return m;
}

// own_service_ is true when forced, when no base url is given (the default is then used), or when
// the given url contains "openrouter.ai" in any case; only then are virtual ids rewritten.
OpenRouterProvider::OpenRouterProvider(std::string api_key, Options options)
    : OpenAICompatProvider(std::move(api_key), options.base_url.value_or(std::string(kOpenRouterBaseUrl)),
                           {{"HTTP-Referer", kHomePage}, {"X-Title", "Velmora"}}),
      enable_reasoning_(options.enable_reasoning),
      cache_ttl_(options.cache_ttl_hours * 3600.0),
      own_service_(options.own_service || !options.base_url ||
                   contains(lower(*options.base_url), "openrouter.ai")) {}

void OpenRouterProvider::clear_cache() { cache_.reset(); }

void OpenRouterProvider::update_api_key(std::string new_key) {
  replace_client(std::move(new_key));
  clear_cache();
}

asio::awaitable<std::vector<ModelInfo>> OpenRouterProvider::list_models() {
  auto now = std::chrono::steady_clock::now();
  // A cached listing younger than the TTL is returned without a request; an older one is logged
  // and fetched again.
  if (cache_) {
    std::chrono::duration<double> age = now - cache_time_;
    if (age < cache_ttl_) co_return *cache_;
    openrouter_log()->info("Model cache expired (age: {:.1f} hours, TTL: {:.1f} hours), refreshing...", age.count() / 3600,
                   cache_ttl_.count() / 3600);
  }
  auto client = client_;
  net::OutboundRequest req;
  req.url = client->base_url + "/models";
  req.headers = client->default_headers;
  req.headers.emplace_back("Authorization", "Bearer " + client->api_key);
  req.connect_timeout = std::chrono::seconds(30);
  req.idle_timeout = std::chrono::seconds(30);

  net::FetchResult res;
  // At most three attempts: after a retryable failure it waits 1 s, then 2 s; a third failure, or
  // any non-retryable one, is rethrown.
  for (int attempt = 1;; ++attempt) {
    std::optional<net::TransportError> failure;
    try {
      res = co_await net::fetch(req);
      break;
    } catch (const net::TransportError& e) {
      if (!retryable_listing_failure(e) || attempt >= 3) throw;
      failure = e;
    }
    int wait = attempt;  // 1 s after the first attempt, 2 s after the second
    openrouter_log()->warn("OpenRouter model fetch attempt {} failed: {} — retrying in {}s", attempt, failure->what(), wait);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::seconds(wait));
    co_await timer.async_wait(asio::use_awaitable);
  }
  // A non-2xx answer becomes a ProviderError carrying its status and headers.
  if (res.status < 200 || res.status >= 300)
    throw ProviderError(res.status, {res.headers.begin(), res.headers.end()},
                        net::status_failure_text(res.status, res.body));
  // A document without a "data" array gives an empty listing.
  json doc = json_text::parse(res.body);
  std::vector<ModelInfo> models;
  if (doc.is_object() && doc.contains("data") && doc["data"].is_array())
    for (const auto& entry : doc["data"]) models.push_back(parse_openrouter_model(entry));

  std::vector<ModelInfo> virtual_models;
  // A virtual entry is added only when its real model is listed; it copies that model with its own
  // id and name and zeroed pricing.
  for (const auto& row : PLATFORM_FREE_MODELS) {
    auto real = std::find_if(models.begin(), models.end(), [&](const ModelInfo& m) { return m.id == row.real_id; });
    if (real == models.end()) continue;
    ModelInfo v = *real;
    v.id = row.virtual_id;
    v.name = row.name;
    v.provider_id = "openrouter";
    v.pricing = {};
    virtual_models.push_back(std::move(v));
  }
  models.insert(models.end(), virtual_models.begin(), virtual_models.end());

  // The cached list includes the virtual models.
  cache_ = models;
  cache_time_ = std::chrono::steady_clock::now();
  openrouter_log()->info("Loaded {} models from OpenRouter (cache valid for {:.1f} hours)", models.size(),
                 cache_ttl_.count() / 3600);
  co_return models;
}

asio::awaitable<void> OpenRouterProvider::check_api_key() {
  auto client = client_;
  net::OutboundRequest req;
  req.url = client->base_url + "/key";
  req.headers = client->default_headers;
  req.headers.emplace_back("Authorization", "Bearer " + client->api_key);
  req.connect_timeout = std::chrono::seconds(30);
  req.idle_timeout = std::chrono::seconds(30);
  auto res = co_await net::fetch(req);
  if (res.status != 200) throw std::runtime_error(net::status_failure_text(res.status, res.body));
}

std::unique_ptr<ChunkStream> OpenRouterProvider::stream_chat(ChatRequest request) {
  // Only for the own service are virtual ids mapped to real ones; the first matching row wins.
  if (own_service_) {
    for (const auto& row : PLATFORM_FREE_MODELS) {
      if (request.model == row.virtual_id) {
        openrouter_log()->debug("Routing virtual model {} → {}", row.virtual_id, row.real_id);
        request.model = row.real_id;
        break;
      }
    }
  }
  // Defaults first, then the request's own extra_body keys overwrite them: a request giving
  // "provider" replaces the throughput sort entirely.
  json extra = {{"provider", {{"sort", "throughput"}}}};
  if (enable_reasoning_) extra["reasoning"] = {{"enabled", true}};
  if (request.extra_body && request.extra_body->is_object())
    for (const auto& [k, v] : request.extra_body->items()) extra[k] = v;
  request.extra_body = std::move(extra);
  return OpenAICompatProvider::stream_chat(std::move(request));
}

// own_service is forced on, so virtual ids are routed even with a custom base url.
std::shared_ptr<OpenRouterProvider> make_openrouter_provider(std::string api_key, const Settings& settings) {
  OpenRouterProvider::Options o;
  if (!settings.openrouter_base_url.empty()) o.base_url = settings.openrouter_base_url;
  o.own_service = true;
  return std::make_shared<OpenRouterProvider>(std::move(api_key), o);
}

}  // namespace velmora
