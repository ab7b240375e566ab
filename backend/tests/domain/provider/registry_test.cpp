/*
 * Tests ProviderRegistry with a scripted FakeProvider whose model list and failure are chosen per
 * test. The registry is filled with register_provider, and refresh_models then builds the model
 * index. all_models and resolve_model read that index, while get_provider, provider_ids and health
 * read the registered providers directly. The tests pin down four behaviours: what survives a
 * failed refresh, which provider owns a model id offered by more than one, how replacing or
 * unregistering a provider affects the index, and that providers are reported in registration
 * order.
 */
#include "domain/provider/registry.hpp"
#include "fixtures/run_awaitable.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

using namespace velmora;
namespace asio = boost::asio;

namespace {

using fixtures::run;

// Provider scripted by the test: it lists a fixed set of model ids, or throws and reports an error
// in health_check when fail_ is set.
class FakeProvider : public BaseProvider {
 public:
  FakeProvider(std::string id, std::vector<std::string> models, bool fail = false)
      : id_(std::move(id)), models_(std::move(models)), fail_(fail) {}
  std::string id() const override { return id_; }
  asio::awaitable<std::vector<ModelInfo>> list_models() override {
    if (fail_) throw std::runtime_error(id_ + " is down");
    std::vector<ModelInfo> out;
    for (const auto& m : models_) out.push_back({m, m, id_});
    co_return out;
  }
  // Never streams; the registry tests do not chat.
  std::unique_ptr<ChunkStream> stream_chat(ChatRequest) override { return nullptr; }
  asio::awaitable<ProviderStatus> health_check() override {
    co_return fail_ ? ProviderStatus{"error", 0, id_ + " is down"} : ProviderStatus{"connected", (long long)models_.size(), std::nullopt};
  }
  // Counts clear_cache calls so a test can check that refresh clears each provider's cache.
  void clear_cache() override { ++clears; }
  int clears = 0;
  // Public so a test can make the provider start failing after a successful refresh.
  bool fail_;

 private:
  std::string id_;
  std::vector<std::string> models_;
};

std::vector<std::string> ids(const std::vector<ModelInfo>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.id);
  return out;
}

}  // namespace

TEST(ProviderRegistry, RefreshCases) {
  {
    SCOPED_TRACE("no providers");
    ProviderRegistry r;
    auto result = run(r.refresh_models());
    EXPECT_TRUE(result.empty());
    EXPECT_TRUE(r.all_models().empty());
  }
  {
    // The result has one entry per provider, and the failing one has zero models. The index holds
    // only the working provider's models, and refresh cleared a's cache once.
    SCOPED_TRACE("one of two fails");
    ProviderRegistry r;
    auto a = std::make_shared<FakeProvider>("a", std::vector<std::string>{"m1", "m2"});
    r.register_provider(a);
    r.register_provider(std::make_shared<FakeProvider>("b", std::vector<std::string>{"x"}, true));
    auto result = run(r.refresh_models());
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(result[0].first, "a");
    EXPECT_EQ(result[1].second.size(), 0u);
    EXPECT_EQ(ids(r.all_models()), (std::vector<std::string>{"m1", "m2"}));
    EXPECT_EQ(a->clears, 1);
  }
  {
    // When every provider fails, the error is thrown and the previous index is kept.
    SCOPED_TRACE("the only provider fails: old index stays, failure raised");
    ProviderRegistry r;
    auto a = std::make_shared<FakeProvider>("a", std::vector<std::string>{"m1"});
    r.register_provider(a);
    run(r.refresh_models());
    a->fail_ = true;
    EXPECT_THROW(run(r.refresh_models()), std::runtime_error);
    EXPECT_EQ(ids(r.all_models()), (std::vector<std::string>{"m1"}));
  }
  {
    // The shared id "s" keeps its first position in the listing but resolves to the later provider
    // b. Lookups are exact and case-sensitive.
    SCOPED_TRACE("shared id: first position, later provider");
    ProviderRegistry r;
    r.register_provider(std::make_shared<FakeProvider>("a", std::vector<std::string>{"s", "a1"}));
    auto b = std::make_shared<FakeProvider>("b", std::vector<std::string>{"b1", "s"});
    r.register_provider(b);
    run(r.refresh_models());
    EXPECT_EQ(ids(r.all_models()), (std::vector<std::string>{"s", "a1", "b1"}));
    EXPECT_EQ(r.resolve_model("s")->provider, b);
    EXPECT_FALSE(r.resolve_model("S").has_value());
    EXPECT_FALSE(r.resolve_model("s1").has_value());
  }
}

// Re-registering an id replaces the provider in its original position. The index keeps pointing at
// the old provider until the next refresh.
TEST(ProviderRegistry, RegistrationReplacesInPlaceAndLeavesTheIndex) {
  ProviderRegistry r;
  auto first = std::make_shared<FakeProvider>("openrouter", std::vector<std::string>{"m"});
  r.register_provider(first);
  r.register_provider(std::make_shared<FakeProvider>("other", std::vector<std::string>{"o"}));
  run(r.refresh_models());
  auto second = std::make_shared<FakeProvider>("openrouter", std::vector<std::string>{"n"});
  r.register_provider(second);
  EXPECT_EQ(r.provider_ids(), (std::vector<std::string>{"openrouter", "other"}));
  EXPECT_EQ(r.get_provider("openrouter"), second);
  EXPECT_EQ(r.resolve_model("m")->provider, first);  // until the next refresh

  // Unregistering an unknown id does nothing.
  r.unregister("missing");
  EXPECT_EQ(r.provider_ids().size(), 2u);
  // Unregistering removes that provider's models from the index at once, without a refresh.
  r.unregister("openrouter");
  EXPECT_EQ(r.provider_ids(), (std::vector<std::string>{"other"}));
  EXPECT_EQ(ids(r.all_models()), (std::vector<std::string>{"o"}));
  EXPECT_EQ(r.get_provider("openrouter"), nullptr);
}

// Health lists providers in registration order, not by id, so "b" comes first. The JSON form of
// ProviderStatus carries status, model_count and error.
TEST(ProviderRegistry, HealthAsksEveryProviderInOrder) {
  ProviderRegistry r;
  r.register_provider(std::make_shared<FakeProvider>("b", std::vector<std::string>{"x", "y"}));
  r.register_provider(std::make_shared<FakeProvider>("a", std::vector<std::string>{}, true));
  auto h = run(r.health());
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].first, "b");
  EXPECT_EQ(h[0].second.status, "connected");
  EXPECT_EQ(h[0].second.model_count, 2);
  EXPECT_EQ(h[1].second.status, "error");
  EXPECT_EQ(json(h[1].second), (json{{"status", "error"}, {"model_count", 0}, {"error", "a is down"}}));
}
