/*
 * Builds a Settings value from VELMORA_ variables. A table maps each lowercase setting name to a
 * setter that parses raw text into its field. load first gathers raw values from the .env file and
 * then from the process environment into one map, and only after that runs the setters. A value
 * that fails to parse throws SettingsError, and no Settings is returned.
 */
#include "infra/config/settings.hpp"
#include "common/text.hpp"
#include "core/json/json_parse.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <functional>
#include <map>
#include <optional>

extern char** environ;

namespace velmora {
namespace {

using text::lower;
using text::trim;

using Setter = std::function<void(Settings&, const std::string&)>;

[[noreturn]] void bad(const std::string& name, const std::string& what, const std::string& value) {
  throw SettingsError("Invalid value for setting " + name + ": expected " + what + ", got '" +
                      value + "'");
}

Setter text(std::string Settings::*field) {
  return [field](Settings& s, const std::string& v) { s.*field = v; };
}

template <class Int>
Setter integer(Int Settings::*field, std::string name) {
  return [field, name](Settings& s, const std::string& raw) {
    // Surrounding blanks are trimmed, then the whole rest must parse. "8080 " gives 8080, while
    // "80x", "+80", an empty value or a number too big for the field is rejected.
    std::string v = trim(raw);
    Int out{};
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    if (v.empty() || ec != std::errc() || p != v.data() + v.size()) bad(name, "an integer", raw);
    s.*field = out;
  };
}

Setter decimal(double Settings::*field, std::string name) {
  return [field, name](Settings& s, const std::string& raw) {
    std::string v = trim(raw);
    try {
      size_t used = 0;
      double d = std::stod(v, &used);
      // Trailing text is rejected: for "1.5x", std::stod uses only 3 of the 4 characters.
      if (used != v.size()) bad(name, "a number", raw);
      s.*field = d;
    } catch (const SettingsError&) {
      // The error thrown just above passes through unchanged; the next handler turns std::stod's
      // own exceptions into SettingsError.
      throw;
    } catch (...) {
      bad(name, "a number", raw);
    }
  };
}

Setter boolean(bool Settings::*field, std::string name) {
  return [field, name](Settings& s, const std::string& raw) {
    auto b = parse_bool_word(trim(raw));
    if (!b) bad(name, "a boolean", raw);
    s.*field = *b;
  };
}

const std::map<std::string, Setter>& setters() {
  static const std::map<std::string, Setter> table = {
      {"openrouter_api_key", text(&Settings::openrouter_api_key)},
      {"proxy_url", text(&Settings::proxy_url)},
      {"proxy_token", text(&Settings::proxy_token)},
      {"proxy_refresh_token", text(&Settings::proxy_refresh_token)},
      {"database_url", text(&Settings::database_url)},
      {"host", text(&Settings::host)},
      {"port", integer(&Settings::port, "port")},
      {"debug", boolean(&Settings::debug, "debug")},
      {"project_dir", text(&Settings::project_dir)},
      {"markup_percent", decimal(&Settings::markup_percent, "markup_percent")},
      {"daily_search_limit", integer(&Settings::daily_search_limit, "daily_search_limit")},
      {"agents",
       [](Settings& s, const std::string& raw) {
         nlohmann::json j;
         try {
           j = json_text::parse(raw);
         } catch (...) {
           // Any parse failure becomes SettingsError. Valid JSON that is neither an object nor
           // null, such as [1], is rejected on the next line.
           bad("agents", "a JSON object", raw);
         }
         if (!j.is_object() && !j.is_null()) bad("agents", "a JSON object", raw);
         s.agents = j;
       }},
      {"openai_oauth_access_token", text(&Settings::openai_oauth_access_token)},
      {"openai_oauth_refresh_token", text(&Settings::openai_oauth_refresh_token)},
      {"openai_oauth_account_id", text(&Settings::openai_oauth_account_id)},
      {"openai_oauth_expires_at",
       integer(&Settings::openai_oauth_expires_at, "openai_oauth_expires_at")},
      {"openai_oauth_email", text(&Settings::openai_oauth_email)},
      {"google_client_id", text(&Settings::google_client_id)},
      {"google_client_secret", text(&Settings::google_client_secret)},
      {"google_auth_url", text(&Settings::google_auth_url)},
      {"google_token_url", text(&Settings::google_token_url)},
      {"fts_enabled", boolean(&Settings::fts_enabled, "fts_enabled")},
      {"remote_access_enabled", boolean(&Settings::remote_access_enabled, "remote_access_enabled")},
      {"remote_token_path", text(&Settings::remote_token_path)},
      {"remote_tunnel_mode", text(&Settings::remote_tunnel_mode)},
      {"remote_tunnel_url", text(&Settings::remote_tunnel_url)},
      {"remote_permission_mode", text(&Settings::remote_permission_mode)},
      {"allowed_origins", text(&Settings::allowed_origins)},
      {"tunnel_program_path", text(&Settings::tunnel_program_path)},
      {"tunnel_download_url", text(&Settings::tunnel_download_url)},
      {"openrouter_base_url", text(&Settings::openrouter_base_url)},
      {"web_search_page_url", text(&Settings::web_search_page_url)},
      {"openai_auth_base_url", text(&Settings::openai_auth_base_url)},
      {"openai_client_id", text(&Settings::openai_client_id)},
      {"openai_codex_base_url", text(&Settings::openai_codex_base_url)},
      {"openai_oauth_callback_port", integer(&Settings::openai_oauth_callback_port, "openai_oauth_callback_port")},
  };
  return table;
}

// Maps "VELMORA_<NAME>" (any case) to the setting name, or nullopt.
std::optional<std::string> setting_name(std::string_view var) {
  std::string l = lower(var);
  if (l.rfind("velmora_", 0) != 0) return std::nullopt;
  // Eight characters drop the prefix, so "Velmora_PORT" gives "port"; unknown names are ignored
  // rather than rejected.
  std::string name = l.substr(8);
  if (!setters().count(name)) return std::nullopt;
  return name;
}

std::string unquote(std::string v) {
  // Only matching outer quotes are removed, and only once: "'x'" gives x, while 'x" stays as it
  // is.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    return v.substr(1, v.size() - 2);
  return v;
}

}  // namespace

std::optional<bool> parse_bool_word(std::string_view text) {
  std::string l = lower(text);
  // The word is compared in lower case, so "YES" and "On" count as true; anything else, "2" among
  // them, gives nullopt.
  for (auto w : {"true", "yes", "on", "t", "y", "1"})
    if (l == w) return true;
  for (auto w : {"false", "no", "off", "f", "n", "0"})
    if (l == w) return false;
  return std::nullopt;
}

Settings Settings::load(const std::filesystem::path& dir) {
  std::map<std::string, std::string> values;
  // Lowest priority first: the .env file, then the environment over it.
  std::ifstream env_file(dir / ".env");
  std::string line;
  // A missing or unreadable .env adds nothing.
  while (env_file && std::getline(env_file, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string t = trim(line);
    // Blank lines and # lines are skipped. A line is split at its first '=', so a value may
    // contain '='. The name and value are trimmed before the value is unquoted.
    if (t.empty() || t[0] == '#') continue;
    auto eq = t.find('=');
    if (eq == std::string::npos) continue;
    if (auto name = setting_name(trim(t.substr(0, eq))))
      values[*name] = unquote(trim(t.substr(eq + 1)));
  }
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    // Environment values override the file's and are neither trimmed nor unquoted here. When two
    // spellings such as VELMORA_PORT and velmora_port are both set, the one later in environ wins.
    if (auto name = setting_name(kv.substr(0, eq))) values[*name] = std::string(kv.substr(eq + 1));
  }
  Settings s;
  // Setters run in the map's alphabetical order, so the first invalid name in that order is the
  // one reported.
  for (const auto& [name, value] : values) setters().at(name)(s, value);
  return s;
}

}  // namespace velmora
