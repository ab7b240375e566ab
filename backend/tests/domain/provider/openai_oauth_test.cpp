// The OAuth client: PKCE, the authorization address, both grants against the scripted identity
// service, and the claims of id tokens.
#include "domain/provider/openai_oauth.hpp"
#include "fixtures/model_service.hpp"
#include "fixtures/run_awaitable.hpp"

#include <gtest/gtest.h>

using namespace velmora;
using fixtures::Answer;
using nlohmann::json;

namespace {
using fixtures::run;

// The query's parameters in their order, still encoded.
std::vector<std::pair<std::string, std::string>> query_of(const std::string& url) {
  std::vector<std::pair<std::string, std::string>> out;
  // If the address has no '?', find returns npos and npos + 1 wraps to 0, so the whole string is
  // read as the query.
  std::string q = url.substr(url.find('?') + 1);
  std::size_t start = 0;
  // The test uses <= so a piece after a final '&' is still emitted. For q = "a=1&" the loop yields
  // (a, 1) and then an empty pair.
  while (start <= q.size()) {
    auto amp = q.find('&', start);
    std::string pair = q.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    auto eq = pair.find('=');
    // Values stay percent-encoded, so the expectations below compare encoded text such as %3A.
    out.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
    // The last piece has no '&' after it, which ends the loop.
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return out;
}
}  // namespace

TEST(OpenAIOAuth, PkcePairAndAuthorizationAddress) {
  // base64url(SHA-256) without padding, as computed by an independent implementation.
  EXPECT_EQ(openai_oauth::code_challenge("dBjftJeZ4CVP-mJ92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "ngF5GsXcbwljx6u133FFr3Xht9xooA_DuaX_3QwODtc");
  openai_oauth::Config config{"https://id.example", "client-x"};
  // Two calls with equal inputs must give different verifiers, so the verifier is random per call
  // and not derived from the state.
  auto a = openai_oauth::generate_auth_url(config, "http://localhost:1455/auth/callback", "st-1");
  auto b = openai_oauth::generate_auth_url(config, "http://localhost:1455/auth/callback", "st-1");
  // 43 characters, all from the base64url alphabet, with no padding.
  EXPECT_EQ(a.code_verifier.size(), 43u);
  EXPECT_EQ(a.code_verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_NE(a.code_verifier, b.code_verifier);
  // The address starts with the issuer followed by /oauth/authorize.
  EXPECT_EQ(a.url.rfind("https://id.example/oauth/authorize?", 0), 0u) << a.url;
  using P = std::pair<std::string, std::string>;
  // The parameters must come in this exact order. The redirect address and the space-separated
  // scopes are percent-encoded, and the challenge is the hash of this call's own verifier.
  EXPECT_EQ(query_of(a.url), (std::vector<P>{{"client_id", "client-x"},
                                             {"redirect_uri", "http%3A%2F%2Flocalhost%3A1455%2Fauth%2Fcallback"},
                                             {"response_type", "code"},
                                             {"scope", "openid%20profile%20email%20offline_access"},
                                             {"state", "st-1"},
                                             {"code_challenge", openai_oauth::code_challenge(a.code_verifier)},
                                             {"code_challenge_method", "S256"},
                                             {"id_token_add_organizations", "true"},
                                             {"codex_cli_simplified_flow", "true"},
                                             {"originator", "codex"}}));
}

TEST(OpenAIOAuth, AccountIdAndEmailFromTheIdToken) {
  const char* claim = "https://api.openai.com/auth";
  struct Case {
    const char* name;
    std::string token;
    std::string account;  // empty: fails with `failure`
    std::string failure;
    std::string email;
  };
  // The account id may sit in the claim object, in its first organisation (account id, else id) or
  // at the top level. An empty value in the claim counts as absent, as the third case shows.
  std::vector<Case> cases = {
      {"account in the authorisation claim", fixtures::unsigned_jwt(fixtures::account_claims("acc-1", "a@b.c")), "acc-1", "",
       "a@b.c"},
      {"first organisation's account id",
       fixtures::unsigned_jwt({{claim, {{"organizations", json::array({{{"chatgpt_account_id", "org-acc"}, {"id", "org-1"}}, {{"id", "org-2"}}})}}}}),
       "org-acc", "", ""},
      {"first organisation with only an id",
       fixtures::unsigned_jwt({{claim, {{"chatgpt_account_id", ""}, {"organizations", json::array({{{"id", "org-1"}}})}}}}),
       "org-1", "", ""},
      {"top-level claim", fixtures::unsigned_jwt({{"chatgpt_account_id", "top"}, {"email", "t@x"}}), "top", "", "t@x"},
      {"no account anywhere", fixtures::unsigned_jwt({{claim, {{"organizations", json::array()}}}, {"email", "n@x"}}), "",
       "No chatgpt_account_id found in id_token", "n@x"},
      {"not a JWT", "not-a-jwt", "", "Invalid JWT: expected at least 2 parts", ""},
      {"empty", "", "", "Invalid JWT: expected at least 2 parts", ""},
      {"payload not base64", "a.!!!.c", "", "Invalid JWT: the payload is not base64url", ""},
      {"payload not JSON", "a." + fixtures::b64url("[1,2") + ".c", "", "Invalid JWT: the payload is not a JSON object", ""},
      {"two pieces, padded payload", "h." + fixtures::b64url(json{{"chatgpt_account_id", "p"}}.dump()) + "==", "p", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty expected account marks a case that must throw with the listed text.
    if (c.account.empty()) {
      try {
        openai_oauth::extract_account_id(c.token);
        ADD_FAILURE() << "no failure";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), c.failure);
      }
    } else {
      EXPECT_EQ(openai_oauth::extract_account_id(c.token), c.account);
    }
    // The e-mail is read in every case, including the failing ones, and comes back empty instead
    // of throwing.
    EXPECT_EQ(openai_oauth::extract_email(c.token), c.email);
  }
}

TEST(OpenAIOAuth, GrantsPostTheirFormsAndNameTheStatusOnFailure) {
  fixtures::ModelService svc;
  openai_oauth::Config config{svc.url(), "client-x"};
  // One scripted answer for the token path, used up by the exchange below.
  svc.push_answer("/oauth/token", Answer(200, fixtures::token_answer("at", "rt", "id", 60)));
  json tokens = run(openai_oauth::exchange_code(config, "code/1", "http://localhost:1455/auth/callback", "ver"));
  EXPECT_EQ(tokens["access_token"], "at");
  auto sent = svc.requests("/oauth/token");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].headers["content-type"], "application/x-www-form-urlencoded");
  // The form fields come in a fixed order, and the slash in code/1 is sent as %2F.
  EXPECT_EQ(sent[0].body,
            "grant_type=authorization_code&client_id=client-x&code=code%2F1&redirect_uri=http%3A%2F%2Flocalhost%3A1455%"
            "2Fauth%2Fcallback&code_verifier=ver");

  struct Case {
    const char* name;
    Answer answer;
    bool refresh;
    std::string text;
  };
  // Each failure raises GrantError carrying the HTTP status. An unreadable body on a 200 answer
  // still fails, with status 200.
  std::vector<Case> cases = {
      {"exchange refused", Answer(400, json{{"error", "invalid_grant"}}), false, "Token exchange failed: HTTP 400"},
      {"refresh refused", Answer(401, json{{"error", "invalid_grant"}}), true, "Token refresh failed: HTTP 401"},
      {"refresh answer not JSON", Answer(200, std::string("<html>")), true,
       "Token refresh failed: the answer is not a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc.push_answer("/oauth/token", c.answer);
    try {
      if (c.refresh)
        run(openai_oauth::refresh_access_token(config, "rt-secret"));
      else
        run(openai_oauth::exchange_code(config, "code", "r", "v"));
      ADD_FAILURE() << "no failure";
    } catch (const openai_oauth::GrantError& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
      EXPECT_EQ(e.status, c.answer.status);
    }
  }
}

TEST(OpenAIOAuth, ExpiryUsesTheBuffer) {
  // The default buffer is 300 seconds: a token expiring 299 s from now already counts as expired,
  // while 301 s does not. The second argument sets the buffer in seconds, here 10.
  const long long now = openai_oauth::now_ms();
  EXPECT_TRUE(openai_oauth::is_token_expired(now + 299'000));
  EXPECT_FALSE(openai_oauth::is_token_expired(now + 301'000));
  EXPECT_TRUE(openai_oauth::is_token_expired(now + 9'000, 10));
  EXPECT_FALSE(openai_oauth::is_token_expired(now + 60'000, 10));
}
