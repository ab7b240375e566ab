/*
 * Checks how Settings::load builds its values from built-in defaults, a .env file in the given
 * folder and the process environment, with the environment winning over .env and .env over
 * defaults. Setting names are matched without regard to case, and a value of the wrong type raises
 * SettingsError with the setting's name in its text. Each test gets a fresh temporary folder for
 * the .env file and an EnvGuard that unsets every variable it set when the fixture is destroyed,
 * so no variable leaks into the next test.
 */
#include "infra/config/settings.hpp"
#include "fixtures/backend_process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace velmora {
namespace {

// Environment variables set for one test and removed afterwards.
class EnvGuard {
 public:
  // Unsets every recorded name. A name set more than once is unset more than once, which does no
  // harm.
  ~EnvGuard() {
    for (const auto& n : names_) ::unsetenv(n.c_str());
  }
  // The overwrite flag 1 replaces any existing value. The name is recorded so the destructor
  // removes it.
  void set(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    names_.push_back(name);
  }

 private:
  std::vector<std::string> names_;
};

class SettingsTest : public ::testing::Test {
 protected:
  fixtures::TempDir dir;
  EnvGuard env;
  // The ofstream truncates the file, so each call replaces any earlier .env content.
  void dotenv(const std::string& text) { std::ofstream(dir.path() / ".env") << text; }
  Settings load() { return Settings::load(dir.path()); }
};

TEST_F(SettingsTest, DefaultsWithoutSources) {
  Settings s = load();
  EXPECT_EQ(s.port, 8000);
  EXPECT_EQ(s.host, "0.0.0.0");
  EXPECT_EQ(s.database_url, "sqlite:///./data/velmora.db");
  EXPECT_TRUE(s.fts_enabled);
  EXPECT_FALSE(s.remote_access_enabled);
  EXPECT_EQ(s.daily_search_limit, 20);
  EXPECT_EQ(s.remote_token_path, "data/remote_token.json");
  EXPECT_EQ(s.remote_tunnel_mode, "cloudflare");
  EXPECT_TRUE(s.agents.is_null());
}

TEST_F(SettingsTest, EnvironmentOverDotenvOverDefaults) {
  // This .env covers comment and blank lines, spaces around '=', a lower-case name, unknown names
  // that are ignored, double and single quotes that are stripped, a JSON object value and a CRLF
  // line end. Its VELMORA_PORT of 9100 loses to 9000 from the environment.
  dotenv("# comment\n\nVELMORA_PORT = 9100\nvelmora_fts_enabled=false\nVELMORA_UNKNOWN=1\nOTHER=1\n"
         "VELMORA_PROXY_URL=\"https://proxy.example\"\nVELMORA_HOST='h.example'\n"
         "VELMORA_AGENTS={\"a\": {\"prompt\": \"x\"}}\r\nVELMORA_MARKUP_PERCENT=2.5\n");
  env.set("VELMORA_PORT", "9000");
  env.set("Velmora_Remote_Access_Enabled", "Yes");
  Settings s = load();
  EXPECT_EQ(s.port, 9000);
  EXPECT_FALSE(s.fts_enabled);
  EXPECT_TRUE(s.remote_access_enabled);
  EXPECT_EQ(s.proxy_url, "https://proxy.example");
  EXPECT_EQ(s.host, "h.example");
  EXPECT_EQ(s.agents["a"]["prompt"], "x");
  EXPECT_DOUBLE_EQ(s.markup_percent, 2.5);
}

TEST_F(SettingsTest, BooleanWordsAndTypeErrorsNameTheSetting) {
  // Each word sets the variable again before the load. Both true and false words are matched
  // without regard to case.
  for (const char* yes : {"true", "YES", "on", "t", "Y", "1"}) {
    env.set("VELMORA_DEBUG", yes);
    EXPECT_TRUE(load().debug) << yes;
  }
  for (const char* no : {"false", "No", "OFF", "f", "n", "0"}) {
    env.set("VELMORA_DEBUG", no);
    EXPECT_FALSE(load().debug) << no;
  }
  ::unsetenv("VELMORA_DEBUG");
  // "[]" is valid JSON but not an object, and "{" is not valid JSON. Both must be rejected for
  // agents.
  struct Case {
    std::string name, value, setting;
  } cases[] = {
      {"VELMORA_PORT", "80a", "port"},
      {"VELMORA_DEBUG", "maybe", "debug"},
      {"VELMORA_AGENTS", "[]", "agents"},
      {"VELMORA_AGENTS", "{", "agents"},
      {"VELMORA_OPENAI_OAUTH_EXPIRES_AT", "soon", "openai_oauth_expires_at"},
      {"VELMORA_MARKUP_PERCENT", "1.5x", "markup_percent"},
  };
  for (const auto& c : cases) {
    env.set(c.name, c.value);
    try {
      load();
      // This line is reached only if load accepted the bad value.
      ADD_FAILURE() << c.name;
    } catch (const SettingsError& e) {
      EXPECT_NE(std::string(e.what()).find(c.setting), std::string::npos) << e.what();
    }
    ::unsetenv(c.name.c_str());
  }
}

}  // namespace
}  // namespace velmora
