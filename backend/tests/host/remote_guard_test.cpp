// The request guard's limits over time, with a clock the test moves (the table of requests
// against the running backend is in remote_api_test.cpp).
#include "host/remote_guard.hpp"

#include "infra/config/settings.hpp"
#include "domain/remote/remote_token.hpp"
#include "fixtures/run_awaitable.hpp"
#include "fixtures/backend_process.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

class RemoteGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings.remote_access_enabled = true;
    settings.remote_token_path = (dir.path() / "remote_token.json").string();
    token = remote::generate_token();
    fixtures::run(remote::save_token(token, settings.remote_token_path));
  }
  http::Request tunnelled(std::string client, std::optional<std::string> bearer) {
    http::Request r;
    r.method = "GET";
    r.path = "/api/sessions";
    r.peer_address = "127.0.0.1";
    r.headers["host"] = "calm-river.trycloudflare.com";
    r.headers["x-forwarded-for"] = std::move(client);
    if (bearer) r.headers["authorization"] = "Bearer " + *bearer;
    return r;
  }
  // Status of the guard's answer; 0 when the request passes.
  int status(const http::Request& r) {
    auto res = guard.check(r, &settings);
    return res ? res->status : 0;
  }
  std::string detail(const http::Request& r) {
    auto res = guard.check(r, &settings);
    return res ? res->body : "";
  }

  fixtures::TempDir dir;
  Settings settings;
  std::string token;
  double clock = 1000.0;
  RemoteGuard guard{[this] { return clock; }};
};

TEST_F(RemoteGuardTest, The121stRequestInAWindowIsRefusedUntilTheClientPauses) {
  for (int i = 0; i < 120; ++i) ASSERT_EQ(status(tunnelled("203.0.113.7", token)), 0) << i;
  EXPECT_EQ(detail(tunnelled("203.0.113.7", token)), R"({"detail": "Rate limit exceeded"})");
  // Refused requests count: sending on keeps the client refused as the window slides.
  clock += 30;
  EXPECT_EQ(status(tunnelled("203.0.113.7", token)), 429);
  clock += 31;  // the first 120 have left the window, the refused ones of 61 and 30 s ago not all
  EXPECT_EQ(status(tunnelled("203.0.113.7", token)), 0);
  // Another phone behind the tunnel has its own count.
  clock -= 1;
  EXPECT_EQ(status(tunnelled("198.51.100.2", token)), 0);
}

TEST_F(RemoteGuardTest, ForgedForwardingEntriesDoNotEscapeTheLimits) {
  // The tunnel appends the real peer last; whatever the client put before it is ignored.
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(status(tunnelled("10.0.0." + std::to_string(i) + ", 203.0.113.7", "wrong")), 401);
  EXPECT_EQ(detail(tunnelled("10.9.9.9 , 203.0.113.7 ", token)),
            R"({"detail": "Too many failed authentication attempts"})");
}

TEST_F(RemoteGuardTest, FiveFailuresBlockEvenTheRightTokenForTheWindow) {
  EXPECT_EQ(status(tunnelled("203.0.113.7", std::nullopt)), 401);  // no token: not a failure
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(detail(tunnelled("203.0.113.7", "velmora_rt_wrong")), R"({"detail": "Invalid token"})");
    clock += 1;
  }
  EXPECT_EQ(status(tunnelled("203.0.113.7", token)), 429);
  clock = 1000.0 + 59.5;
  EXPECT_EQ(status(tunnelled("203.0.113.7", token)), 429);
  clock = 1000.0 + 60.0;  // the first failure has left the window: four remain
  EXPECT_EQ(status(tunnelled("203.0.113.7", token)), 0);
  EXPECT_EQ(status(tunnelled("198.51.100.2", token)), 0);
}

TEST_F(RemoteGuardTest, RefusalsCarryOnlyTheirJsonBody) {
  auto res = guard.check(tunnelled("203.0.113.7", std::nullopt), &settings);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  EXPECT_EQ(res->body, R"({"detail": "Authentication required"})");
  ASSERT_EQ(res->headers.size(), 1u);
  EXPECT_EQ(res->get_header("content-type"), "application/json");
}

TEST_F(RemoteGuardTest, ClientKeys) {
  struct Case {
    std::optional<std::string> xff;
    std::string peer;
    std::string key;
  };
  const Case cases[] = {
      {"203.0.113.7", "127.0.0.1", "203.0.113.7"},
      {"1.1.1.1, 2.2.2.2,  203.0.113.7 ", "127.0.0.1", "203.0.113.7"},
      {"  ", "127.0.0.1", "127.0.0.1"},
      {std::nullopt, "192.0.2.4", "192.0.2.4"},
      {std::nullopt, "", "unknown"},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.peer_address = c.peer;
    if (c.xff) r.headers["x-forwarded-for"] = *c.xff;
    EXPECT_EQ(remote_client_key(r), c.key) << c.xff.value_or("(none)");
  }
}

}  // namespace
}  // namespace velmora
