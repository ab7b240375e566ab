// The real backend registers its built-in tools in their fixed order; `search` only while the
// full-text index is switched on.
#include "fixtures/backend_process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using velmora::fixtures::BackendOptions;
using velmora::fixtures::BackendProcess;

namespace {

std::vector<std::string> listed_ids(BackendProcess& backend) {
  auto res = backend.client().get("/api/tools");
  EXPECT_EQ(res.status, 200) << res.body;
  std::vector<std::string> ids;
  for (auto& t : nlohmann::json::parse(res.body)) ids.push_back(t["id"].get<std::string>());
  return ids;
}

}  // namespace

TEST(ToolRegistration, BuiltInToolsComeInTheirFixedOrder) {
  // The listing leaves out `invalid` (it stands between web_search and plan).
  const std::vector<std::string> without_search = {
      "read",       "write", "edit",        "apply_patch", "bash", "code_execute",
      "glob",       "grep",  "question",    "todo",        "task", "web_fetch",
      "web_search", "plan",  "submit_plan", "artifact",    "skill"};
  struct Case {
    const char* fts_enabled;
    bool has_search;
  } cases[] = {{"true", true}, {"false", false}};
  for (const auto& c : cases) {
    BackendOptions options;
    options.env["VELMORA_FTS_ENABLED"] = c.fts_enabled;
    BackendProcess backend(options);
    auto expected = without_search;
    if (c.has_search) expected.push_back("search");
    EXPECT_EQ(listed_ids(backend), expected) << "fts_enabled=" << c.fts_enabled;
    auto tool = nlohmann::json::parse(backend.client().get("/api/tools/apply_patch").body);
    EXPECT_EQ(tool["parameters"]["required"], nlohmann::json({"patch_text"}));
  }
}
