// The OpenRouter aggregator (with the user's API key) and the hosted model proxy (with the
// account's access token and another base address): model listing with prices and
// capabilities, a cached list, the virtual free model, and OpenRouter's request options.
#pragma once
#include "domain/provider/openai_compat.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace velmora {
struct Settings;

// OpenRouter's public API base address; the setting `openrouter_base_url` defaults to it.
inline constexpr const char* kOpenRouterBaseUrl = "https://openrouter.ai/api/v1";

struct PlatformFreeModel {
  const char* virtual_id;
  const char* real_id;
  const char* name;
};
inline constexpr PlatformFreeModel PLATFORM_FREE_MODELS[] = {
    {"velmora/best-free", "minimax/minimax-m2.5:free", "Velmora Best Free"},
};

// One entry of an OpenRouter model list as a ModelInfo.
ModelInfo parse_openrouter_model(const json& entry);

class OpenRouterProvider : public OpenAICompatProvider {
 public:
  struct Options {
    std::optional<std::string> base_url;  // none = OpenRouter's public address
    // The address is OpenRouter's own (the setting), so its virtual models are mapped here.
    bool own_service = false;
    bool enable_reasoning = true;
    double cache_ttl_hours = 24;
  };
  explicit OpenRouterProvider(std::string api_key, Options options);
  explicit OpenRouterProvider(std::string api_key) : OpenRouterProvider(std::move(api_key), Options{}) {}

  std::string id() const override { return "openrouter"; }
  asio::awaitable<std::vector<ModelInfo>> list_models() override;
  std::unique_ptr<ChunkStream> stream_chat(ChatRequest request) override;
  void clear_cache() override;

  // New key for listings and chats; streams already begun keep theirs. Clears the cache.
  void update_api_key(std::string new_key);
  // An authenticated call that only a valid key passes; throws with the failure's text.
  asio::awaitable<void> check_api_key();
  // True when the base address is OpenRouter's own (virtual model ids are mapped there).
  bool is_openrouter_service() const { return own_service_; }

 private:
  bool enable_reasoning_;
  std::chrono::duration<double> cache_ttl_;
  bool own_service_;
  std::optional<std::vector<ModelInfo>> cache_;
  std::chrono::steady_clock::time_point cache_time_;
};

// The provider for `api_key` at the address of the setting `openrouter_base_url`.
std::shared_ptr<OpenRouterProvider> make_openrouter_provider(std::string api_key, const Settings& settings);

}  // namespace velmora
