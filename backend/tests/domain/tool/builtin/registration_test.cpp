// The real backend registers the file and command tools first, in their fixed order.
#include "fixtures/backend_process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace velmora::fixtures;

TEST(ToolRegistration, FileAndCommandToolsComeFirstInOrder) {
  BackendProcess backend;
  auto res = backend.client().get("/api/tools");
  ASSERT_EQ(res.status, 200) << res.body;
  auto list = nlohmann::json::parse(res.body);
  std::vector<std::string> ids;
  for (auto& t : list) ids.push_back(t["id"].get<std::string>());
  ASSERT_GE(ids.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + 8),
            (std::vector<std::string>{"read", "write", "edit", "apply_patch", "bash", "code_execute", "glob", "grep"}));
  auto tool = nlohmann::json::parse(backend.client().get("/api/tools/apply_patch").body);
  EXPECT_EQ(tool["parameters"]["required"], nlohmann::json({"patch_text"}));
}
