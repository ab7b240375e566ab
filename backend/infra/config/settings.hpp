// The backend's settings record: VELMORA_<NAME> environment variables over the `.env` file
// of the working folder over the defaults. Names match without regard to case.
#pragma once
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace velmora {

// A value that cannot be read as its type; the message names the setting.
struct SettingsError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Settings {
  std::string openrouter_api_key;
  std::string proxy_url;
  std::string proxy_token;
  std::string proxy_refresh_token;
  std::string database_url = "sqlite:///./data/velmora.db";
  std::string host = "0.0.0.0";
  int port = 8000;
  bool debug = false;
  std::string project_dir = ".";
  double markup_percent = 0.0;
  int daily_search_limit = 20;
  nlohmann::json agents = nullptr;  // object or null
  std::string openai_oauth_access_token;
  std::string openai_oauth_refresh_token;
  std::string openai_oauth_account_id;
  long long openai_oauth_expires_at = 0;
  std::string openai_oauth_email;
  std::string google_client_id;
  std::string google_client_secret;
  // Google's OAuth endpoints; tests point them at a fixture.
  std::string google_auth_url = "https://accounts.google.com/o/oauth2/v2/auth";
  std::string google_token_url = "https://oauth2.googleapis.com/token";
  bool fts_enabled = true;
  bool remote_access_enabled = false;
  std::string remote_token_path = "data/remote_token.json";
  std::string remote_tunnel_mode = "cloudflare";
  std::string remote_tunnel_url;
  std::string remote_permission_mode = "auto";
  // OpenRouter's API base address; tests point it at a loopback fixture.
  std::string openrouter_base_url = "https://openrouter.ai/api/v1";
  // The public search page that web_search reads when not signed in; tests point it at a fixture.
  std::string web_search_page_url = "https://html.duckduckgo.com";
  // The tunnel program to run (empty: `cloudflared` on the search path, then data/bin) and the
  // address its pinned release is downloaded from (empty: the publisher's); tests point them
  // at fixtures.
  std::string tunnel_program_path;
  std::string tunnel_download_url;
  // OpenAI's identity service, the public client id it issued, the ChatGPT responses endpoint
  // and the port of the sign-in's loopback listener; tests point them at loopback fixtures.
  std::string openai_auth_base_url = "https://auth.openai.com";
  std::string openai_client_id = "app_EMoamEEZ73f0CkXaXp7hrann";
  std::string openai_codex_base_url = "https://chatgpt.com/backend-api/codex";
  int openai_oauth_callback_port = 1455;
  // Extra origins allowed to call the API cross-origin (comma separated), e.g. a dev server.
  std::string allowed_origins;

  // Reads the environment and `<dir>/.env` as they are now (dir defaults to the working folder).
  static Settings load(const std::filesystem::path& dir = ".");
};

// Parses one boolean word of the settings syntax; nullopt when it is none of them.
std::optional<bool> parse_bool_word(std::string_view text);

}  // namespace velmora
