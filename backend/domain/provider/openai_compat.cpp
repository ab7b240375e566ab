/*
 * Talks to services that speak the OpenAI chat completions protocol. A request is serialised once
 * into a pooled buffer, with kept text reused for the system prompt, the shared tools and the
 * shared messages, and is posted as a streaming POST. On the transfer thread, EventSplitter turns
 * the server-sent events into tagged records, with plain text chunks already extracted.
 * CompatChunkStream::fill reads those records on the loop in batches and passes them to
 * ChatCompletionsParser. The parser gathers reasoning, text, tool-call fragments, finish reasons
 * and normalised usage into stream chunks. The provider keeps its credentials in an immutable
 * Client that running streams share.
 */
#include "domain/provider/openai_compat.hpp"

#include "core/log/log.hpp"
#include "infra/http/http_client.hpp"
#include "infra/http/sse_reader.hpp"
#include "core/json/json_parse.hpp"
#include "domain/provider/queued_chunk_stream.hpp"
#include "domain/provider/text_delta_scan.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <cmath>
#include <mutex>

namespace velmora {
namespace {

auto openai_compat_log() { return log::get("provider"); }

// Integers of a usage report: absent, null and non-numbers count 0; fractions are cut.
long long count_of(const json& obj, const char* key) {
  // Strings count only when every character parses, so "12" gives 12 while "12a" or "" give 0; the
  // float 12.9 gives 12.
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  const json& v = *it;
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    return std::isfinite(d) ? static_cast<long long>(std::trunc(d)) : 0;
  }
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    long long out = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (ec == std::errc() && p == s.data() + s.size() && !s.empty()) return out;
  }
  return 0;
}

// Returns a static empty object when the member is missing or is not an object, so lookups can be
// chained without checks.
const json& sub(const json& obj, const char* key) {
  static const json empty = json::object();
  if (!obj.is_object()) return empty;
  auto it = obj.find(key);
  return it == obj.end() || !it->is_object() ? empty : *it;
}

std::string text_of(const json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Numbers and booleans, even 0 and false, count as set; only null, "", [] and {} do not.
bool non_empty(const std::optional<json>& v) {
  if (!v || v->is_null()) return false;
  if (v->is_string()) return !v->get_ref<const std::string&>().empty();
  if (v->is_array() || v->is_object()) return !v->empty();
  return true;
}

std::map<std::string, std::string> header_map(const net::Headers& headers) {
  std::map<std::string, std::string> out;
  // A header name that repeats keeps its last value.
  for (const auto& [k, v] : headers) out[k] = v;
  return out;
}

// A long conversation's request bodies are large and written anew every turn: a few buffers are
// kept for the next requests, so that each body is not allocated, faulted in and handed back to
// the system again. A buffer is written again only once no request holds it.
class BodyBuffers {
 public:
  // A use_count of 1 means only this pool still owns the buffer, because every request that held
  // it has released its shared_ptr.
  std::shared_ptr<std::string> take() {
    std::lock_guard lock(mu_);
    for (auto& b : kept_) {
      if (b.use_count() != 1) continue;
      // Pairs with the release of the last request that held it (it read the buffer).
      std::atomic_thread_fence(std::memory_order_acquire);
      // A buffer grown past 1 MiB is swapped for a new one so the pool does not pin a large body;
      // clear keeps the capacity of smaller ones.
      if (b->capacity() > kMaxKeptBytes) b = std::make_shared<std::string>();
      b->clear();
      return b;
    }
    auto b = std::make_shared<std::string>();
    // At most two buffers are pooled; while both are held, further requests get buffers that are
    // freed after use.
    if (kept_.size() < kKept) kept_.push_back(b);
    return b;
  }

 private:
  static constexpr std::size_t kKept = 2;
  static constexpr std::size_t kMaxKeptBytes = 1u << 20;
  std::mutex mu_;
  std::vector<std::shared_ptr<std::string>> kept_;
};

BodyBuffers& body_buffers() {
  static BodyBuffers buffers;
  return buffers;
}

// The answer's events, read on the transfer thread: a chunk that only carries text arrives as
// that text, any other event as its data for the loop's full parse, all in order. Each record
// is a tag, the length of its bytes (native order) and the bytes; a piece holds whole records.
enum class Record : char { text = 'T', data = 'D' };
constexpr std::size_t kRecordHead = 1 + sizeof(std::uint32_t);

class EventSplitter final : public net::BodyFilter {
 public:
  void piece(std::string_view bytes, std::string& out) override {
    // sse_ keeps a partial event between pieces, so an event split across two reads is handed on
    // once, when it is complete.
    sse_.each_data(bytes, [&](std::string_view data) { add(data, out); });
  }
  void at_end(std::string& out) override {
    sse_.each_at_end([&](const sse::Event& ev) { add(ev.data, out); });
  }

 private:
  static void put(std::string& out, Record r, std::string_view bytes) {
    // For example, the text "Hi" becomes the tag 'T', the 4-byte count 2 and "Hi", which is 7
    // bytes in all.
    const auto n = static_cast<std::uint32_t>(bytes.size());
    char head[kRecordHead];
    head[0] = static_cast<char>(r);
    std::memcpy(head + 1, &n, sizeof n);
    out.append(head, kRecordHead);
    out.append(bytes);
  }
  void add(std::string_view data, std::string& out) {
    // [DONE] always goes on as a data record so the loop can end the stream; a chunk that the
    // scanner cannot reduce to text is passed on whole.
    if (data != "[DONE]") {
      if (auto text = texts_.scan(data)) {
        if (!text->empty()) put(out, Record::text, *text);  // a chunk without text changes nothing
        return;
      }
    }
    put(out, Record::data, data);
  }
  sse::Reader sse_;
  TextDeltaScanner texts_;
};

class CompatChunkStream final : public QueuedChunkStream {
 public:
  CompatChunkStream(std::shared_ptr<const OpenAICompatProvider::Client> client, ChatRequest request)
      : QueuedChunkStream("provider", "Stream error"),
        client_(std::move(client)),
        model_(request.model),
        body_(body_buffers().take()) {
    // The body is written here from the request, so the stream keeps only the model name and not
    // the request itself.
    write_chat_body(request, *body_);
  }

 private:
  asio::awaitable<void> fill() override {
    // The request is sent on the first fill only; later calls go straight to reading.
    if (!http_) {
      net::OutboundRequest req;
      req.method = "POST";
      req.url = client_->base_url + "/chat/completions";
      req.headers = client_->default_headers;
      req.headers.emplace_back("Authorization", "Bearer " + client_->api_key);
      req.headers.emplace_back("Content-Type", "application/json");
      req.headers.emplace_back("Accept", "text/event-stream");
      req.shared_body = std::move(body_);  // posted once: a stream never sends its request again
      req.connect_timeout = client_->timeout;
      req.idle_timeout = client_->timeout;
      req.body_filter = std::make_shared<EventSplitter>();
      http_ = std::make_unique<net::ResponseStream>(co_await asio::this_coro::executor, std::move(req));
      auto head = co_await http_->head();
      if (head.status < 200 || head.status >= 300) {
        std::string body;
        // Pieces of the error body are read until 4096 bytes are reached or it ends (the last
        // piece may pass the limit); they become the ProviderError's text with the status and
        // headers.
        while (body.size() < 4096) {
          auto piece = co_await http_->read();
          if (!piece) break;
          body += *piece;
        }
        throw ProviderError(head.status, header_map(head.headers), net::status_failure_text(head.status, body));
      }
    }
    // Runs until at least one chunk is queued or the stream has ended, so one fill may parse
    // several batches.
    while (!has_pending() && !ended_) {
      if (unparsed_at_ < unparsed_.size()) {
        // The rest of a large read: other work on the loop runs before the next batch.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        // cancelled_ is checked after each suspension, so a stream cancelled meanwhile stops
        // before touching more records.
        if (cancelled_) co_return;
      } else {
        auto piece = co_await http_->read();
        if (cancelled_) co_return;
        if (!piece) {
          unparsed_.clear();
          unparsed_at_ = 0;
          end_of_stream();
          break;
        }
        // The records buffer just consumed is handed back to the response stream before the next
        // piece takes its place.
        http_->give_back(std::move(unparsed_));
        unparsed_ = std::move(*piece);
        unparsed_at_ = 0;
      }
      // At most kBatchEvents records are parsed per round; the round also stops at [DONE], because
      // end_of_stream sets ended_.
      for (std::size_t k = 0; k < kBatchEvents && !ended_ && unparsed_at_ < unparsed_.size(); ++k) {
        const char* at = unparsed_.data() + unparsed_at_;
        std::uint32_t n;
        // memcpy reads the unaligned 4-byte length written by EventSplitter::put.
        std::memcpy(&n, at + 1, sizeof n);
        const std::string_view bytes(at + kRecordHead, n);
        unparsed_at_ += kRecordHead + n;
        if (static_cast<Record>(at[0]) == Record::text) {
          parser_.on_text(bytes, texts_);
        } else {
          // The texts gathered so far are flushed before a data record is parsed, so they stay
          // ahead of whatever that record adds.
          flush_texts();
          on_data(bytes);
        }
      }
    }
  }

  // One read can hold up to a mebibyte of events; they are handed on in batches.
  static constexpr std::size_t kBatchEvents = 256;

  // An event that is not a plain text chunk.
  void on_data(std::string_view data) {
    if (data == "[DONE]") {
      end_of_stream();
      return;
    }
    json chunk = json_text::parse(data);  // a broken (or too deeply nested) chunk fails the stream
    // For example, {"error":{"message":"rate limited","code":429}} gives status 429 and the text
    // "HTTP 429: rate limited"; an error that has no message and is not a string is dumped as
    // JSON.
    if (chunk.is_object() && chunk.contains("error") && !chunk["error"].is_null()) {
      const json& err = chunk["error"];
      std::string message = err.is_object() ? text_of(err, "message") : std::string();
      if (message.empty()) message = err.is_string() ? err.get<std::string>() : err.dump();
      int status = err.is_object() && err.contains("code") && err["code"].is_number_integer()
                       ? err["code"].get<int>()
                       : 0;
      throw ProviderError(ProviderError::Kind::service_message, status, {},
                          status ? "HTTP " + std::to_string(status) + ": " + message : message);
    }
    parser_.on_chunk(chunk, pending_);
  }

  void end_of_stream() {
    ended_ = true;
    // Resetting http_ releases the response stream as soon as the end is reached.
    http_.reset();
    if (!parser_.saw_content())
      openai_compat_log()->warn("Stream for model {} completed with no content (no text, no reasoning, no tool calls)",
                     model_);
  }

  std::shared_ptr<const OpenAICompatProvider::Client> client_;
  std::string model_;
  std::shared_ptr<std::string> body_;
  std::string unparsed_;  // records
  std::size_t unparsed_at_ = 0;
  ChatCompletionsParser parser_;
};

}  // namespace

TokenUsage normalize_usage(const json& usage) {
  TokenUsage u;
  // For example, prompt 100, completion 50, reasoning_tokens 20 and cached_tokens 30 give
  // reasoning 20, output 30, cache_read 30, input 70 and, without total_tokens, a total of 150.
  long long p = count_of(usage, "prompt_tokens");
  long long c = count_of(usage, "completion_tokens");
  const json& prompt_details = sub(usage, "prompt_tokens_details");
  bool has_prompt_details = usage.is_object() && usage.contains("prompt_tokens_details") &&
                            usage["prompt_tokens_details"].is_object();
  // Reasoning is clamped into 0..completion, so a report with more reasoning than completion
  // tokens never makes output negative.
  u.reasoning = std::clamp(count_of(sub(usage, "completion_tokens_details"), "reasoning_tokens"), 0LL,
                           std::max(c, 0LL));
  u.output = std::max(0LL, c - u.reasoning);
  u.cache_read = count_of(prompt_details, "cached_tokens");
  // The top-level cache fields are used only when the nested count is absent or zero.
  if (u.cache_read == 0) u.cache_read = count_of(usage, "cache_read_input_tokens");
  u.cache_write = count_of(prompt_details, "cache_write_tokens");
  if (u.cache_write == 0) u.cache_write = count_of(usage, "cache_creation_input_tokens");
  // Cached tokens are taken out of the input only when prompt_tokens_details exists; a count from
  // cache_read_input_tokens alone leaves input equal to prompt_tokens.
  u.input = has_prompt_details ? std::max(0LL, p - u.cache_read) : p;
  long long reported = count_of(usage, "total_tokens");
  u.total = reported > 0 ? reported : u.input + u.output + u.reasoning + u.cache_read;
  return u;
}

namespace {

// The body without its messages; without the shared tools too unless `with_shared_tools`
// (their kept text is then written in their place).
json chat_body_frame(const ChatRequest& r, bool with_shared_tools = true) {
  json body = {{"model", r.model},
               {"messages", json::array()},
               {"stream", true},
               {"stream_options", {{"include_usage", true}}}};
  // Tools come from tool_list unless write_chat_body inserts the shared tools' kept text itself.
  const json* tools = with_shared_tools || !r.shared_tools ? r.tool_list() : nullptr;
  if (tools && tools->is_array() && !tools->empty()) body["tools"] = *tools;
  if (r.temperature) body["temperature"] = *r.temperature;
  if (r.max_tokens) body["max_tokens"] = *r.max_tokens;
  if (non_empty(r.response_format)) body["response_format"] = *r.response_format;
  // Extra body members are applied last, so they replace any member set above, model and stream
  // included.
  if (r.extra_body && r.extra_body->is_object())
    for (const auto& [k, v] : r.extra_body->items()) body[k] = v;
  return body;
}

json system_message(const ChatRequest& r) { return {{"role", "system"}, {"content", *r.system}}; }

// system_message(r).dump(), kept for the last prompt seen: every step of every turn sends the
// same long system prompt, and escaping it is most of the work of writing a request.
const std::string& system_message_text(const ChatRequest& r) {
  // The cache is per thread, so writers on different threads need no lock; it holds only the last
  // prompt seen on that thread.
  thread_local std::string prompt, text;
  if (text.empty() || prompt != *r.system) {
    text = system_message(r).dump();
    prompt = *r.system;
  }
  return text;
}

// An extra body naming "messages" replaces them.
bool messages_replaced(const ChatRequest& r) {
  return r.extra_body && r.extra_body->is_object() && r.extra_body->contains("messages");
}

}  // namespace

json build_chat_body(const ChatRequest& r) {
  json body = chat_body_frame(r);
  // The extra body has already put its own messages into the frame, so neither the system prompt
  // nor the request's messages are added.
  if (messages_replaced(r)) return body;
  auto& messages = body["messages"];
  if (non_empty(r.system)) messages.push_back(system_message(r));
  r.each_message([&](const json& m) { messages.push_back(m); });
  return body;
}

std::string chat_body_text(const ChatRequest& r) {
  std::string out;
  write_chat_body(r, out);
  return out;
}

void write_chat_body(const ChatRequest& r, std::string& out) {
  const bool replaced = messages_replaced(r);
  // The shared tools' kept text, unless the extra body sets tools of its own.
  const std::string* tools_text = nullptr;
  // The kept text is used only when there are shared tools and the extra body does not set
  // "tools", whose own value then applies.
  if (r.shared_tools && r.shared_tools->specs.is_array() && !r.shared_tools->specs.empty() &&
      !(r.extra_body && r.extra_body->is_object() && r.extra_body->contains("tools")))
    tools_text = &r.shared_tools->text;
  const json body = chat_body_frame(r, tools_text == nullptr);
  // The frame's members in its (sorted) order, the tools' text at their place among them and
  // the messages written in place, each shared message from its kept text: the same text as
  // build_chat_body(r).dump().
  std::string head = "{", tail;
  // Members before "messages" go to head and the rest to tail; the message array is written
  // between them afterwards.
  std::string* to = &head;  // tail once past the messages
  bool first_member = true;
  auto key = [&](const std::string& k) {
    if (!first_member) *to += ',';
    first_member = false;
    *to += json(k).dump();
    *to += ':';
  };
  auto put_tools = [&] {
    key("tools");
    *to += *tools_text;
    tools_text = nullptr;
  };
  for (auto it = body.begin(); it != body.end(); ++it) {
    // The json object iterates its keys in sorted order, so the tools' text goes before the first
    // key greater than "tools" (an extra "top_p", say), or at the end if there is none.
    if (tools_text && it.key() > "tools") put_tools();
    key(it.key());
    if (!replaced && it.key() == "messages") {
      to = &tail;
      continue;
    }
    *to += it->dump();
  }
  if (tools_text) put_tools();
  *to += '}';
  // With replaced messages, the frame's messages member was written like any other member, so head
  // already holds the whole body.
  if (replaced) {
    out.assign(head);
    return;
  }
  std::vector<std::string> own;  // the texts of the messages not shared
  if (non_empty(r.system)) own.push_back(system_message_text(r));
  const std::size_t own_first = own.size();
  if (r.messages.is_array())
    for (const auto& m : r.messages) own.push_back(m.dump());
  // The exact length (head, tail, the two brackets and each text plus a comma) is summed first, so
  // out is allocated once.
  std::size_t size = head.size() + tail.size() + 2;
  for (const auto& t : own) size += t.size() + 1;
  const SharedMessages none;
  const SharedMessages& shared = r.shared_messages ? r.shared_messages->messages() : none;
  // Their text as one piece when the list keeps it.
  const std::string* joined = r.shared_messages ? r.shared_messages->joined_text() : nullptr;
  if (joined)
    size += joined->size() + 1;
  else
    for (const auto& m : shared) size += m->text().size() + 1;

  out.clear();
  out.reserve(size);
  out += head;
  out += '[';
  bool first = true;
  auto add = [&](const std::string& text) {
    if (!first) out += ',';
    first = false;
    out += text;
  };
  for (std::size_t i = 0; i < own_first; ++i) add(own[i]);
  // A joined text of an empty shared list is skipped, so no empty element or stray comma is
  // written.
  if (joined && !shared.empty())
    add(*joined);
  else if (!joined)
    for (const auto& m : shared) add(m->text());
  for (std::size_t i = own_first; i < own.size(); ++i) add(own[i]);
  out += ']';
  out += tail;
}

void ChatCompletionsParser::on_text(std::string text, std::vector<StreamChunk>& out) {
  if (text.empty()) return;
  saw_content_ = true;
  out.push_back(StreamChunk::text_delta(std::move(text)));
}

void ChatCompletionsParser::on_text(std::string_view text, TextBatch& texts) {
  if (text.empty()) return;
  saw_content_ = true;
  texts.push_back(text);
}

void ChatCompletionsParser::on_chunk(const json& chunk, std::vector<StreamChunk>& out) {
  if (!chunk.is_object()) return;
  const json* choice = nullptr;
  // Only the first choice is read; a chunk without choices may still carry usage.
  if (auto it = chunk.find("choices"); it != chunk.end() && it->is_array() && !it->empty()) choice = &(*it)[0];
  if (choice && choice->is_object()) {
    const json& delta = sub(*choice, "delta");
    if (choice->contains("delta")) {
      std::string reasoning = text_of(delta, "reasoning_content");
      // reasoning_content is preferred; reasoning is read only when it is missing or empty.
      if (reasoning.empty()) reasoning = text_of(delta, "reasoning");
      if (!reasoning.empty()) {
        saw_content_ = true;
        out.push_back(StreamChunk::reasoning_delta(std::move(reasoning)));
      }
      std::string content = text_of(delta, "content");
      if (!content.empty()) {
        saw_content_ = true;
        out.push_back(StreamChunk::text_delta(std::move(content)));
      }
      if (auto tc = delta.find("tool_calls"); tc != delta.end() && tc->is_array()) {
        for (const auto& entry : *tc) {
          if (!entry.is_object()) continue;
          saw_content_ = true;
          long long index = count_of(entry, "index");
          // Fragments of one call share an index: the first sets the id, a later non-empty id or
          // name replaces it, and arguments are appended, so the pieces {"a" and :1} join into
          // {"a":1}.
          auto [it, fresh] = calls_.try_emplace(index);
          if (fresh) it->second.id = text_of(entry, "id");
          std::string id = text_of(entry, "id");
          if (!id.empty()) it->second.id = id;
          const json& fn = sub(entry, "function");
          std::string name = text_of(fn, "name");
          if (!name.empty()) it->second.name = name;
          it->second.arguments += text_of(fn, "arguments");
        }
      }
    }
    // Any string finish_reason emits every gathered call, parsed from its joined arguments, ahead
    // of the finish chunk, and clears them.
    if (auto fr = choice->find("finish_reason"); fr != choice->end() && fr->is_string()) {
      for (auto& [index, call] : calls_)
        out.push_back(StreamChunk::tool_call(call.id, call.name, parse_tool_arguments(call.arguments)));
      calls_.clear();
      out.push_back(StreamChunk::finish(fr->get<std::string>()));
    }
  }
  if (auto u = chunk.find("usage"); u != chunk.end() && u->is_object()) {
    TokenUsage usage = normalize_usage(*u);
    long long sum = usage.input + usage.output + usage.reasoning + usage.cache_read;
    // A mismatch is only logged; the reported total is still passed on unchanged.
    if (usage.total != sum)
      openai_compat_log()->warn(
          "Token total mismatch: input({}) + output({}) + reasoning({}) + cache_read({}) = {}, reported total={}",
          usage.input, usage.output, usage.reasoning, usage.cache_read, sum, usage.total);
    out.push_back(usage.to_chunk());
  }
}

OpenAICompatProvider::OpenAICompatProvider(std::string api_key, std::string base_url, HeaderList default_headers)
    : client_(std::make_shared<Client>(Client{std::move(api_key), std::move(base_url), std::move(default_headers)})) {}

void OpenAICompatProvider::replace_client(std::string api_key) {
  // A new Client is built instead of changing the old one, so streams that already hold the old
  // shared_ptr keep the key they started with.
  auto next = std::make_shared<Client>(*client_);
  next->api_key = std::move(api_key);
  client_ = std::move(next);
}

std::unique_ptr<ChunkStream> OpenAICompatProvider::stream_chat(ChatRequest request) {
  return std::make_unique<CompatChunkStream>(client_, std::move(request));
}

asio::awaitable<ProviderStatus> OpenAICompatProvider::health_check() {
  ProviderStatus st;
  std::string failure;
  try {
    // Health is judged by listing models; any exception gives status "error" with its text instead
    // of propagating.
    auto models = co_await list_models();
    st.status = "connected";
    st.model_count = static_cast<long long>(models.size());
    co_return st;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  st.status = "error";
  st.error = failure;
  co_return st;
}

}  // namespace velmora
