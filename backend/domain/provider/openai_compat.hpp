// The provider base for services that speak OpenAI's chat-completions API with streamed
// answers: builds the request, turns streamed chunks into the stream vocabulary and
// normalises token usage.
#pragma once
#include "domain/provider/provider.hpp"

#include <chrono>
#include <vector>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace velmora {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Token counts of a chat-completions usage object (cache reads out of input, reasoning out of
// output).
TokenUsage normalize_usage(const json& usage);

// The JSON body of one streamed chat-completions request.
json build_chat_body(const ChatRequest& request);
// build_chat_body(request).dump(), written without copying the messages.
std::string chat_body_text(const ChatRequest& request);
// The same text written into `out` (replacing what it held, keeping its capacity).
void write_chat_body(const ChatRequest& request, std::string& out);

// Turns the payloads of one answer's events into chunks, assembling tool calls by index.
class ChatCompletionsParser {
 public:
  void on_chunk(const json& chunk, std::vector<StreamChunk>& out);
  // A chunk whose only effect is this text delta (see scan_text_delta).
  void on_text(std::string text, std::vector<StreamChunk>& out);
  // The same, the delta kept as its text.
  void on_text(std::string_view text, TextBatch& texts);
  // True once any reasoning, text or tool-call piece was seen.
  bool saw_content() const { return saw_content_; }

 private:
  struct Call {
    std::string id, name, arguments;
  };
  std::map<long long, Call> calls_;
  bool saw_content_ = false;
};

class OpenAICompatProvider : public BaseProvider {
 public:
  OpenAICompatProvider(std::string api_key, std::string base_url, HeaderList default_headers = {});

  std::unique_ptr<ChunkStream> stream_chat(ChatRequest request) override;
  asio::awaitable<ProviderStatus> health_check() override;

  const std::string& api_key() const { return client_->api_key; }
  const std::string& base_url() const { return client_->base_url; }

  // The chat client's settings; a stream keeps the snapshot it started with.
  struct Client {
    std::string api_key;
    std::string base_url;
    HeaderList default_headers;
    std::chrono::milliseconds timeout{120'000};
  };

 protected:
  void replace_client(std::string api_key);
  std::shared_ptr<const Client> client_;
};

}  // namespace velmora
