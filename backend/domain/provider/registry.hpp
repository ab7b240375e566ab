// The registered providers by id, in registration order, and the model index that maps every
// model id to the provider that serves it. Lives on the event loop; no lock.
#pragma once
#include "domain/provider/provider.hpp"

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velmora {

// Provider id -> its listed models, in registration order.
using ModelLists = std::vector<std::pair<std::string, std::vector<ModelInfo>>>;

class ProviderRegistry {
 public:
  struct Resolved {
    std::shared_ptr<BaseProvider> provider;
    ModelInfo model;
  };

  // Stores the provider under its id, replacing one with that id in its place. The index is
  // not touched: callers refresh right after.
  void register_provider(std::shared_ptr<BaseProvider> provider);
  // Removes the provider and its index entries; no-op when absent.
  void unregister(const std::string& provider_id);
  std::shared_ptr<BaseProvider> get_provider(const std::string& provider_id) const;

  // Re-lists every provider and rebuilds the index. Throws the first failure only when some
  // provider failed and none listed a model (the old index then stays).
  asio::awaitable<ModelLists> refresh_models();
  // Exact id match.
  std::optional<Resolved> resolve_model(const std::string& model_id) const;
  std::vector<ModelInfo> all_models() const;
  asio::awaitable<std::vector<std::pair<std::string, ProviderStatus>>> health();
  std::vector<std::string> provider_ids() const;

 private:
  struct Index {
    std::vector<std::pair<std::string, Resolved>> entries;
    std::unordered_map<std::string, std::size_t> pos;
    void put(const std::string& id, Resolved r);
  };
  std::vector<std::shared_ptr<BaseProvider>> providers_;
  std::shared_ptr<const Index> index_ = std::make_shared<Index>();
};

}  // namespace velmora
