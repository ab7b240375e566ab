// The built-in automation templates, in English and Chinese.
#pragma once
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace velmora::api {

struct AutomationTemplate {
  const char* id;
  const char* cron;
  const char* category;
  const char* icon;
  const char* name_en;
  const char* name_zh;
  const char* description_en;
  const char* description_zh;
  const char* prompt_en;
  const char* prompt_zh;
};

const std::vector<AutomationTemplate>& automation_templates();
const AutomationTemplate* find_automation_template(std::string_view id);

// "en" when the Accept-Language value begins with "en", else "zh" (also without a header).
std::string template_language(const std::string* accept_language);

// The template as the routes answer it, in the language given.
nlohmann::ordered_json template_json(const AutomationTemplate& t, const std::string& language);

}  // namespace velmora::api
