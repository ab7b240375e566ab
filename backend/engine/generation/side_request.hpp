// The side requests of a generation (the compaction summary and the title): one streamed chat
// call with a hidden agent's prompt, whose text pieces are collected.
#pragma once
#include "domain/provider/provider.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velmora {
class ProviderRegistry;
}

namespace velmora::generation {

struct SideModel {
  std::shared_ptr<BaseProvider> provider;
  ModelInfo info;
};

// `model_id`, else the first model of the registry's index; none when there is no model or the
// id does not resolve.
std::optional<SideModel> resolve_side_model(const ProviderRegistry& registry,
                                            const std::optional<std::string>& model_id);

// Streams the request and concatenates its text pieces; other chunks are ignored and an "error"
// chunk ends the text. `on_text` sees the length in characters after every piece. Failures the
// provider raises pass through.
boost::asio::awaitable<std::string> collect_text(
    BaseProvider& provider, ChatRequest request,
    std::function<void(std::size_t chars)> on_text = {});

}  // namespace velmora::generation
