// Google Workspace sign-in: the authorisation-code flow with PKCE, run by the backend itself;
// the tokens go to `google-tokens.json` and from there to the Google Workspace server.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

struct Settings;

inline constexpr const char* kGoogleScopes =
    "https://www.googleapis.com/auth/gmail.readonly https://www.googleapis.com/auth/gmail.compose "
    "https://www.googleapis.com/auth/calendar.readonly https://www.googleapis.com/auth/calendar.events "
    "https://www.googleapis.com/auth/drive.readonly";

// The stored token record; none when missing or unreadable.
std::optional<nlohmann::json> load_google_tokens(std::string_view project_dir);
// {"connected": false} or {"connected": true, "expired", "scope", "has_refresh"}.
nlohmann::ordered_json google_token_status(std::string_view project_dir);

class GoogleSignIn {
 public:
  static constexpr std::chrono::seconds kFlowLifetime{600};
  static constexpr std::size_t kMaxPendingFlows = 64;

  explicit GoogleSignIn(std::shared_ptr<Settings> settings);

  struct Start {
    std::string auth_url;
    std::string state;
  };
  // Nullopt when no client id is configured.
  std::optional<Start> start(const std::string& redirect_uri);

  struct Outcome {
    enum class Kind { invalid_state, refused, failed, stored } kind;
    int status = 0;       // refused: Google's status
    std::string message;  // failed: the error text
  };
  // Exchanges the code of a pending sign-in and stores the tokens.
  boost::asio::awaitable<Outcome> complete(const std::string& state, const std::string& code);

 private:
  struct Pending {
    std::string state, redirect_uri, verifier;
    std::chrono::steady_clock::time_point started;
  };
  void drop_expired();

  std::shared_ptr<Settings> settings_;
  std::vector<Pending> pending_;  // oldest first
};

}  // namespace velmora
