/*
 * Keeps the registered providers in order, along with a model index that maps each model id to the
 * provider that serves it. refresh_models asks every provider for fresh models and installs a new
 * index. unregister builds a new index without that provider, and lookups read the current one.
 * Each change replaces the index with a new one rather than editing it.
 */
#include "domain/provider/registry.hpp"

#include "core/log/log.hpp"

#include <algorithm>

namespace velmora {
namespace {
auto registry_log() { return log::get("provider"); }
}  // namespace

// entries keeps first-seen order and pos maps each id to its position. A repeated id keeps its
// position but takes the later provider: model m from A and then from B leaves one entry, served
// by B.
void ProviderRegistry::Index::put(const std::string& id, Resolved r) {
  auto it = pos.find(id);
  if (it != pos.end()) {
    entries[it->second].second = std::move(r);  // the later provider serves the id, in place
    return;
  }
  pos[id] = entries.size();
  entries.emplace_back(id, std::move(r));
}

void ProviderRegistry::register_provider(std::shared_ptr<BaseProvider> provider) {
  std::string id = provider->id();
  // Registering an id again replaces the provider in its place; the model index stays as it is
  // until the next refresh.
  auto it = std::find_if(providers_.begin(), providers_.end(), [&](const auto& p) { return p->id() == id; });
  if (it != providers_.end())
    *it = std::move(provider);
  else
    providers_.push_back(std::move(provider));
  registry_log()->info("Registered provider: {}", id);
}

void ProviderRegistry::unregister(const std::string& provider_id) {
  auto it = std::find_if(providers_.begin(), providers_.end(),
                         [&](const auto& p) { return p->id() == provider_id; });
  if (it == providers_.end()) return;
  providers_.erase(it);
  auto next = std::make_shared<Index>();
  for (const auto& [id, r] : index_->entries)
    if (r.provider->id() != provider_id) next->put(id, r);
  index_ = std::move(next);
  registry_log()->info("Unregistered provider: {}", provider_id);
}

std::shared_ptr<BaseProvider> ProviderRegistry::get_provider(const std::string& provider_id) const {
  for (const auto& p : providers_)
    if (p->id() == provider_id) return p;
  return nullptr;
}

asio::awaitable<ModelLists> ProviderRegistry::refresh_models() {
  auto providers = providers_;  // registrations during the awaits do not disturb this pass
  ModelLists result;
  auto next = std::make_shared<Index>();
  std::vector<std::pair<std::string, std::exception_ptr>> failures;
  for (const auto& p : providers) {
    std::string id = p->id();
    std::exception_ptr failure;
    std::string text;
    try {
      // The cache is dropped first so that each refresh asks the service again.
      p->clear_cache();
      auto models = co_await p->list_models();
      for (const auto& m : models) next->put(m.id, Resolved{p, m});
      result.emplace_back(id, std::move(models));
      continue;
    } catch (const std::exception& e) {
      failure = std::current_exception();
      text = e.what();
    }
    registry_log()->error("Failed to refresh models for {}: {}", id, text);
    result.emplace_back(id, std::vector<ModelInfo>{});
    failures.emplace_back(id, failure);
  }
  // When no provider gave any model and at least one failed, the first failure is rethrown and the
  // previous index stays in place. A partial failure still installs the models that did arrive.
  if (!next->entries.empty() || failures.empty()) {
    index_ = next;
  } else {
    std::rethrow_exception(failures.front().second);
  }
  registry_log()->info("Model index: {} models across {} providers", next->entries.size(), providers.size());
  co_return result;
}

std::optional<ProviderRegistry::Resolved> ProviderRegistry::resolve_model(const std::string& model_id) const {
  auto it = index_->pos.find(model_id);
  if (it == index_->pos.end()) return std::nullopt;
  return index_->entries[it->second].second;
}

std::vector<ModelInfo> ProviderRegistry::all_models() const {
  std::vector<ModelInfo> out;
  out.reserve(index_->entries.size());
  for (const auto& [id, r] : index_->entries) out.push_back(r.model);
  return out;
}

asio::awaitable<std::vector<std::pair<std::string, ProviderStatus>>> ProviderRegistry::health() {
  auto providers = providers_;
  std::vector<std::pair<std::string, ProviderStatus>> out;
  // Statuses are gathered one provider at a time, in registration order; by contract, health_check
  // does not throw.
  for (const auto& p : providers) out.emplace_back(p->id(), co_await p->health_check());
  co_return out;
}

std::vector<std::string> ProviderRegistry::provider_ids() const {
  std::vector<std::string> out;
  for (const auto& p : providers_) out.push_back(p->id());
  return out;
}

}  // namespace velmora
