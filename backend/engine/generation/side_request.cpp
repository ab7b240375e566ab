/*
 * Picks the model for a side request and gathers the streamed answer's text.
 */
#include "engine/generation/side_request.hpp"

#include "domain/provider/registry.hpp"
#include "engine/generation/request_fit.hpp"

namespace velmora::generation {

std::optional<SideModel> resolve_side_model(const ProviderRegistry& registry,
                                            const std::optional<std::string>& model_id) {
  std::string id;
  // An empty id counts as none and falls back to the registry's first model.
  if (model_id && !model_id->empty()) {
    id = *model_id;
  } else {
    const auto models = registry.all_models();
    if (models.empty()) return std::nullopt;
    id = models.front().id;
  }
  auto resolved = registry.resolve_model(id);
  if (!resolved) return std::nullopt;
  return SideModel{resolved->provider, resolved->model};
}

boost::asio::awaitable<std::string> collect_text(BaseProvider& provider, ChatRequest request,
                                                 std::function<void(std::size_t)> on_text) {
  auto stream = provider.stream_chat(std::move(request));
  std::string text;
  std::size_t chars = 0;
  while (auto chunk = co_await stream->next()) {
    // An error chunk stops reading and returns the text collected so far, without raising.
    if (chunk->type == "error") break;
    if (chunk->type != "text-delta") continue;
    const auto& s = chunk->text;
    text += s;
    // Counts characters with conversation::char_length rather than bytes, and passes the running
    // total to on_text after every piece.
    chars += conversation::char_length(s);
    if (on_text) on_text(chars);
  }
  co_return text;
}

}  // namespace velmora::generation
