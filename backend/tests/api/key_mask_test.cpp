// The masked API key as the settings page reads it, for keys of ASCII and of other text: the
// first seven and the last four characters around "...", never a cut character.
#include "fixtures/backend_process.hpp"
#include "fixtures/model_service.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {
using nlohmann::json;

TEST(KeyMask, CountsCharactersNotBytes) {
  fixtures::ModelService svc;
  svc.set_models(json::array({fixtures::model_entry("acme/one", "One")}));
  struct Case {
    std::string key, masked;
  } cases[] = {
      {"abcdefghijk", "****"},
      {"abcdefghijkl", "abcdefg...ijkl"},
      {"一二三四五六七八九十甲", "****"},
      {"一二三四五六七八九十甲乙", "一二三四五六七...九十甲乙"},
      {"密钥ab€cdefghij", "密钥ab€cd...ghij"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    fixtures::BackendOptions o;
    o.env["VELMORA_OPENROUTER_API_KEY"] = c.key;
    o.env["VELMORA_OPENROUTER_BASE_URL"] = svc.url("/api/v1");
    fixtures::BackendProcess backend(o);
    auto r = backend.client().get("/api/config/api-key");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["is_configured"], true);
    EXPECT_EQ(r.json()["masked_key"], c.masked);
  }
}

}  // namespace
}  // namespace velmora
