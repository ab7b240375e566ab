// Paging values below their range are refused like the other out-of-range values.
#include "fixtures/backend_process.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {
using json = nlohmann::json;

TEST(PagingBounds, NegativePagingValuesAre422) {
  fixtures::BackendProcess backend;
  auto client = backend.client();
  auto sid = client.post_json("/api/sessions", json::object()).json()["id"].get<std::string>();
  struct Case {
    std::string target;
    int status;
  } cases[] = {
      {"/api/sessions?limit=-1", 422},
      {"/api/sessions?offset=-1", 422},
      {"/api/sessions?limit=-1&offset=-5", 422},
      {"/api/sessions/search?q=a&limit=-3", 422},
      {"/api/sessions/search?q=a&offset=-1", 422},
      {"/api/sessions?limit=0&offset=0", 200},
      {"/api/sessions/search?q=a&limit=5&offset=2", 200},
      // The messages page keeps its negative offset: it asks for the last page.
      {"/api/messages/" + sid + "?offset=-1", 200},
      {"/api/messages/" + sid + "?limit=-1", 422},
  };
  for (const auto& c : cases) {
    auto r = client.get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
    if (c.status == 422) EXPECT_NE(r.body.find("greater than or equal to"), std::string::npos) << r.body;
  }
}

}  // namespace
}  // namespace velmora
