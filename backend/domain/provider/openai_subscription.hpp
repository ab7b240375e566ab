// The ChatGPT subscription provider: chats through the service's streaming responses endpoint
// with the signed-in account's access token, translating chat-completions messages and tool
// definitions into that endpoint's request and its event stream back into stream chunks (the
// service's own web search included). The token is refreshed shortly before it expires and once
// after a 401; refreshed tokens go to `.env` and to the settings record.
#pragma once
#include "domain/provider/provider.hpp"
#include "domain/provider/openai_oauth.hpp"

#include <vector>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {
struct Settings;


struct SubscriptionModel {
  const char* id;  // listed as "openai-subscription/" + id
  const char* name;
  long long max_context;
  long long max_output;
};
inline constexpr SubscriptionModel kSubscriptionModels[] = {
    {"gpt-5.4", "GPT-5.4", 1050000, 128000},
    {"gpt-5.3-codex", "GPT-5.3 Codex", 1047576, 128000},
    {"gpt-5.2", "GPT-5.2", 1047576, 128000},
    {"gpt-5.2-code", "GPT-5.2 Code", 1047576, 128000},
    {"gpt-5.1-codex", "GPT-5.1 Codex", 1047576, 32768},
    {"gpt-5.1-codex-max", "GPT-5.1 Codex Max", 1047576, 128000},
    {"gpt-5.1-codex-mini", "GPT-5.1 Codex Mini", 200000, 16384},
};

// The endpoint's request body (fields in their fixed order) for a model id without prefix.
nlohmann::ordered_json build_wham_request(const ChatRequest& request, const std::string& model);
// Content of a chat message in the endpoint's form.
nlohmann::ordered_json translate_content(const json& content);
nlohmann::ordered_json translate_tools(const json& tools);

// Turns the lines of the endpoint's event stream into chunks.
class WhamStreamParser {
 public:
  // One line without its line end; only "data: " lines count.
  void on_line(std::string_view line, std::vector<StreamChunk>& out);
  // True once the answer has ended: "response.completed", "[DONE]" or "response.failed".
  bool ended() const { return ended_; }
  bool completed() const { return completed_; }

 private:
  void on_event(const json& ev, std::vector<StreamChunk>& out);
  void on_completed(const json& response, std::vector<StreamChunk>& out);
  struct Call {
    std::string name, arguments;
  };
  std::vector<std::string> order_;  // accumulator ids in the order they were started
  std::map<std::string, Call> calls_;
  std::map<std::string, std::string> searches_;  // search call id -> query at its start
  bool ended_ = false;
  bool completed_ = false;
};

// The text of the error chunk for a stream that ends before the answer is complete.
inline constexpr const char* kCutOffMessage =
    "The answer was cut off: the connection ended before the response was complete.";
inline constexpr const char* kNeedsReauthMessage =
    "Authentication failed. Please re-authorize your ChatGPT subscription.";

struct SubscriptionOptions {
  std::string base_url;  // the Codex backend of the ChatGPT service; requests go to + "/responses"
  openai_oauth::Config oauth;
  std::filesystem::path env_file = ".env";
};

class OpenAISubscriptionProvider : public BaseProvider {
 public:
  static constexpr const char* PROVIDER_ID = "openai-subscription";

  using Options = SubscriptionOptions;

  OpenAISubscriptionProvider(std::string access_token, std::string account_id, std::string refresh_token = "",
                             long long expires_at_ms = 0, std::shared_ptr<Settings> settings = nullptr,
                             Options options = Options());

  std::string id() const override { return PROVIDER_ID; }
  asio::awaitable<std::vector<ModelInfo>> list_models() override;
  std::unique_ptr<ChunkStream> stream_chat(ChatRequest request) override;
  asio::awaitable<ProviderStatus> health_check() override;

  // Refreshes the token when it expires within 300 s and a refresh token is held; throws the
  // refresh's failure (needs_reauth is then set).
  asio::awaitable<void> ensure_valid_token();
  bool needs_reauth() const;
  std::string access_token() const;
  std::string refresh_token() const;
  long long expires_at_ms() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velmora
