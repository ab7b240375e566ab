// The provider contract: model records, the stream vocabulary and BaseProvider. The engine
// sees only these types, never a service's wire format.
#pragma once
#include "core/text/text_batch.hpp"
#include "domain/provider/shared_message.hpp"
#include "infra/http/transport_error.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora {
namespace asio = boost::asio;
using json = nlohmann::json;

struct ModelCapabilities {
  bool function_calling = false;
  bool vision = false;
  bool reasoning = false;
  bool json_output = false;
  long long max_context = 4096;
  std::optional<long long> max_output;  // null = unknown
  bool prompt_caching = false;
};

// USD per million tokens.
struct ModelPricing {
  double prompt = 0.0;
  double completion = 0.0;
};

struct ModelInfo {
  std::string id;
  std::string name;
  std::string provider_id;
  ModelCapabilities capabilities;
  ModelPricing pricing;
  json metadata = json::object();

  bool is_free() const { return pricing.prompt == 0.0 && pricing.completion == 0.0; }
};

struct ProviderStatus {
  std::string status;  // "connected" | "error" | "unconfigured"
  long long model_count = 0;
  std::optional<std::string> error;
};

struct ApiKeyUpdate {
  std::string api_key;
};

struct ApiKeyStatus {
  bool is_configured = false;
  std::optional<std::string> masked_key;
  std::optional<bool> is_valid;
};

// One item of a provider stream. The vocabulary is closed:
//   "text-delta" and "reasoning-delta" (their piece in `text`), "tool-call" {id, name,
//   arguments (object)}, "finish" {reason}, "usage" {input, output, reasoning, cache_read,
//   cache_write, total}, "error" {message, code?}, "web-search-start" {id, query},
//   "web-search-result" {id, query, results: [{url, title, snippet}]}.
struct StreamChunk {
  std::string type;
  // Ordered as received or built, so that tool-call arguments and usage keep their key order.
  // Null for the two deltas: a fast model sends thousands of them, and a JSON value each
  // would cost several allocations.
  nlohmann::ordered_json data = nlohmann::ordered_json::object();
  std::string text;

  static StreamChunk text_delta(std::string text);
  static StreamChunk reasoning_delta(std::string text);
  static StreamChunk tool_call(std::string id, std::string name, nlohmann::ordered_json arguments);
  static StreamChunk finish(std::string reason);
  static StreamChunk error(std::string message, std::optional<std::string> code = std::nullopt);
};

// Token counts of a usage report, always these six names.
struct TokenUsage {
  long long input = 0, output = 0, reasoning = 0, cache_read = 0, cache_write = 0, total = 0;
  StreamChunk to_chunk() const;
};

// Tool-call arguments from their assembled text: {} for empty text, {"_raw": text} when the
// text is not a JSON object.
nlohmann::ordered_json parse_tool_arguments(const std::string& text);

// Tool definitions shared read-only with their text dumped once: a tool set sent unchanged
// step after step is neither copied nor dumped again for each request.
struct ToolSpecList {
  json specs = json::array();
  std::string text = "[]";  // specs.dump()
};
using ToolSpecListPtr = std::shared_ptr<const ToolSpecList>;

// One chat call. Messages and tools are in the chat-completions form; absent = none.
struct ChatRequest {
  std::string model;
  // Messages sent before `messages`, shared read-only with their owner: a long conversation's
  // kept history reaches the request without a copy.
  SharedMessageListPtr shared_messages;
  json messages = json::array();
  std::optional<json> tools;            // list of tool definitions
  ToolSpecListPtr shared_tools;         // sent instead of `tools` when set
  std::optional<json> system;           // text, or a list of content blocks
  std::optional<double> temperature;
  std::optional<long long> max_tokens;
  std::optional<json> extra_body;       // merged into the request body
  std::optional<json> response_format;  // structured-output request

  // The tool definitions sent: the shared ones when set, else `tools`; null for none.
  const json* tool_list() const {
    if (shared_tools) return &shared_tools->specs;
    return tools ? &*tools : nullptr;
  }

  // Calls `f` on every message in order: the shared ones, then `messages`.
  template <class F>
  void each_message(F&& f) const {
    if (shared_messages)
      for (const auto& m : shared_messages->messages()) f(m->message());
    if (messages.is_array())
      for (const auto& m : messages) f(m);
  }
};

// A failed call that the caller can retry: raised before the first chunk of a stream (an HTTP
// error status, a refused or timed-out connection). `status` is 0 when no status came.
// Header names are lower case; retry-after and retry-after-ms are kept for the back-off.
// The text names the status and the start of the body, never a credential.
struct ProviderError : std::runtime_error {
  // What failed: the retry and refresh rules decide on it.
  enum class Kind {
    status,           // the service answered with the error status `status`
    transport,        // the transfer failed before an answer (`transport` says how)
    service_message,  // the service's own error message in the stream (`status`: its code, or 0)
    other,            // anything else (a broken chunk, say): only its text tells more
  };
  int status = 0;
  std::map<std::string, std::string> headers;
  Kind kind = Kind::other;
  net::TransportErrorKind transport = net::TransportErrorKind::other;

  // An error answer when `status_code` is not 0, else a failure of kind other.
  ProviderError(int status_code, std::map<std::string, std::string> hdrs, const std::string& what)
      : ProviderError(status_code ? Kind::status : Kind::other, status_code, std::move(hdrs), what) {}
  ProviderError(Kind k, int status_code, std::map<std::string, std::string> hdrs, const std::string& what)
      : std::runtime_error(what), status(status_code), headers(std::move(hdrs)), kind(k) {}
  static ProviderError from_transport(const net::TransportError& e) {
    ProviderError out(Kind::transport, 0, {}, e.what());
    out.transport = e.kind;
    return out;
  }
  std::optional<std::string> header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
  }
};

// `e` as a ProviderError: itself, a failed transfer by its kind, anything else of kind other.
ProviderError provider_error_of(const std::exception& e);

// The chunks of one chat answer, pulled one at a time on the event loop.
class ChunkStream {
 public:
  virtual ~ChunkStream() = default;  // stops the transfer when it still runs
  // The next chunk, or nullopt once the answer has ended (after "finish"/"usage", after an
  // "error" chunk, or after cancel()). Until the first chunk has been returned it may throw
  // ProviderError; after that, failures come as one "error" chunk followed by the end.
  virtual asio::awaitable<std::optional<StreamChunk>> next() = 0;
  // Stops the transfer at once; a waiting next() returns nullopt. Call on the event loop.
  virtual void cancel() = 0;
  // The next chunk when it is already here, taken without suspending; nullopt means that
  // next() has to be awaited (which also tells the end). Call on the event loop.
  virtual std::optional<StreamChunk> ready() { return std::nullopt; }
  // Takes the text deltas that are already here and come next, up to `max`, appending their
  // texts to `texts`; stops before any other chunk. Returns how many it took (0 means ready()
  // tells what comes next). Call on the event loop.
  virtual std::size_t take_texts(TextBatch& /*texts*/, std::size_t /*max*/) { return 0; }
};

class BaseProvider {
 public:
  virtual ~BaseProvider() = default;
  virtual std::string id() const = 0;
  // May throw; the caller handles the failure.
  virtual asio::awaitable<std::vector<ModelInfo>> list_models() = 0;
  // Lazy: nothing is sent before the first next().
  virtual std::unique_ptr<ChunkStream> stream_chat(ChatRequest request) = 0;
  // Never throws: a failure becomes status "error" with its text.
  virtual asio::awaitable<ProviderStatus> health_check() = 0;
  // Drops a cached model list so that the next list_models asks the service again.
  virtual void clear_cache() {}
};

void to_json(json& j, const ModelCapabilities& c);
void to_json(json& j, const ModelPricing& p);
void to_json(json& j, const ModelInfo& m);
void to_json(json& j, const ProviderStatus& s);
void to_json(json& j, const ApiKeyStatus& s);
// {"type", "data"}; a delta's data is {"text"}.
void to_json(json& j, const StreamChunk& c);

}  // namespace velmora
