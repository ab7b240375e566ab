// The one table from failures to answers, and the one 422 for a body that is not an object,
// on every kind of route that reads a body.
#include "api/errors.hpp"
#include "engine/conversation/store.hpp"
#include "fixtures/backend_process.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace velmora {
namespace {
using fixtures::BackendProcess;
using nlohmann::json;

// Each case pairs a thrown value with the status and detail that api::error_response must give. A
// string HttpError and an array HttpError keep their detail as given, and the store's
// NotFoundError becomes 404. A std::runtime_error and a thrown int both fall back to 500 with a
// fixed message, so "disk on fire" never reaches the body.
TEST(ErrorTable, EveryFailureIsAJsonDetail) {
  struct Case {
    const char* name;
    // std::exception_ptr lets one table hold thrown values of unrelated types, including a plain
    // int that has no exception base.
    std::exception_ptr error;
    int status;
    json detail;
  } cases[] = {
      {"http error", std::make_exception_ptr(http::HttpError(409, "Busy")), 409, "Busy"},
      {"http error with a list", std::make_exception_ptr(http::HttpError(422, json::array({1}))), 422,
       json::array({1})},
      {"store not found", std::make_exception_ptr(conversation::NotFoundError("Message m1 not found")), 404,
       "Message m1 not found"},
      {"unexpected", std::make_exception_ptr(std::runtime_error("disk on fire")), 500, "Internal Server Error"},
      {"not an exception", std::make_exception_ptr(42), 500, "Internal Server Error"},
  };
  // One fixed request is reused for every case; only the failure changes between rows.
  http::Request req;
  req.method = "GET";
  req.path = "/api/x";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole parsed body is compared to {"detail": ...}, so any key besides detail makes the
    // case fail.
    http::Response res = api::error_response(req, c.error);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(json::parse(res.body), json({{"detail", c.detail}}));
    // ASSERT_TRUE ends the case before an absent header is dereferenced. Matching a substring lets
    // a value such as one with a charset parameter still pass.
    auto type = res.get_header("Content-Type");
    ASSERT_TRUE(type);
    EXPECT_NE(type->find("application/json"), std::string::npos);
  }
}

// Each row is valid JSON that is not an object: an array, a string, a number or null. Whatever the
// route, the answer must be a one-entry list with loc ["body"], type dict_type and the fixed
// message.
TEST(ErrorTable, BodiesThatAreNotObjectsGetOneAnswer) {
  BackendProcess backend;
  auto client = backend.client();
  // A real session is created first so the PATCH row targets an id that exists.
  auto session = client.post_json("/api/sessions", json::object());
  ASSERT_EQ(session.status, 201) << session.body;
  const std::string sid = session.json()["id"];
  struct Case {
    const char* method;
    std::string target;
    std::string body;
  } cases[] = {
      {"POST", "/api/chat/prompt", "[1]"},
      {"POST", "/api/chat/abort", "\"x\""},
      {"POST", "/api/sessions", "[]"},
      {"PATCH", "/api/sessions/" + sid, "3"},
      {"POST", "/api/files/browse", "[]"},
      {"POST", "/api/config/api-key", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body);
    // Content-Type is set explicitly so each body is sent as JSON.
    auto res = client.request(c.method, c.target, c.body, {{"Content-Type", "application/json"}});
    ASSERT_EQ(res.status, 422) << res.body;
    json detail = res.json()["detail"];
    ASSERT_TRUE(detail.is_array());
    ASSERT_EQ(detail.size(), 1u);
    EXPECT_EQ(detail[0]["msg"], "Input should be a valid dictionary");
    EXPECT_EQ(detail[0]["type"], "dict_type");
    EXPECT_EQ(detail[0]["loc"], json::array({"body"}));
  }
}

// A number beyond what a double holds is a malformed body like any other, on every kind of route.
TEST(ErrorTable, NumbersOutOfRangeAreMalformedBodies) {
  BackendProcess backend;
  auto client = backend.client();
  const std::pair<const char*, const char*> targets[] = {
      {"POST", "/api/sessions"},
      {"POST", "/api/chat/prompt"},
      {"POST", "/api/automations"},
      {"POST", "/api/connectors"},
      {"POST", "/api/mcp/x/auth-callback"},
      {"PATCH", "/api/remote/config"},
      {"POST", "/api/config/openai-subscription/manual-callback"},
      {"POST", "/api/config/api-key"}};
  // Each body holds a number too large for a double: bare at top level, inside an object, negated
  // inside an array, and a 30-digit mantissa times 1e300 beside a valid prompt field. All must be
  // reported as json_invalid, not as dict_type, even the bare number that is also not an object.
  const char* bodies[] = {"1e99999", "{\"x\": 1e99999}", "{\"a\": [1, -1E+400]}",
                          "{\"prompt\": \"hi\", \"n\": 123456789012345678901234567890e300}"};
  for (const auto& [method, target] : targets) {
    for (const char* body : bodies) {
      SCOPED_TRACE(std::string(method) + " " + target + " " + body);
      auto res = client.request(method, target, body, {{"Content-Type", "application/json"}});
      ASSERT_EQ(res.status, 422) << res.body;
      json detail = res.json()["detail"];
      ASSERT_TRUE(detail.is_array());
      // Only the first entry is checked here; the non-object test also requires exactly one entry.
      EXPECT_EQ(detail[0]["type"], "json_invalid");
      EXPECT_EQ(detail[0]["loc"], json::array({"body"}));
    }
  }
}

}  // namespace
}  // namespace velmora
