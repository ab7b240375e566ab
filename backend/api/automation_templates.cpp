/*
 * Holds five built-in automation templates, each with a cron schedule, a category, an icon, and a
 * name, description and prompt in English and Chinese. The table is built once on first use and
 * handed out by reference. Lookups scan it by id and return pointers into it, which stay valid for
 * the rest of the program. template_language picks the language from an Accept-Language value, and
 * template_json renders one template in that language; the cron string is the same for both
 * languages.
 */
#include "api/automation_templates.hpp"

namespace velmora::api {

const std::vector<AutomationTemplate>& automation_templates() {
  // As a function-local static, the vector is built once, on the first call, and is never changed;
  // in standard cron reading, 0 17 * * 5 means 17:00 on Fridays.
  static const std::vector<AutomationTemplate> templates = {
      {"daily-briefing", "0 8 * * *", "productivity", "Sunrise", "Daily Briefing", "每日简报",
       "Generate a daily briefing each morning with todos and priorities",
       "每天早上生成当日简报，包含待办事项和优先级",
       "Generate today's briefing with:\n"
       "1. Summary of important file changes in the workspace\n"
       "2. Key pending tasks and priorities\n"
       "3. Items that need attention\n"
       "Use a concise, clear format.",
       "请为我生成今日简报，包含以下内容：\n"
       "1. 当前工作区的重要文件变更摘要\n"
       "2. 待处理的关键任务和优先级\n"
       "3. 需要关注的事项提醒\n"
       "请用简洁清晰的格式输出。"},
      {"weekly-recap", "0 17 * * 5", "productivity", "CalendarCheck", "Weekly Recap", "每周回顾",
       "Summarize the week's work every Friday and plan for next week",
       "每周五下午总结本周工作，规划下周计划",
       "Generate a weekly work recap:\n"
       "1. Key accomplishments this week\n"
       "2. Blockers and unresolved issues\n"
       "3. Next week's plan and priority suggestions\n"
       "Keep it concise and actionable.",
       "请为我生成本周工作回顾：\n"
       "1. 本周主要完成的工作和成果\n"
       "2. 遇到的阻碍和待解决问题\n"
       "3. 下周工作计划和优先级建议\n"
       "请保持简洁、可操作。"},
      {"inbox-digest", "0 9 * * 1-5", "communication", "Mail", "Email Digest", "邮件整理",
       "Organize and summarize recent emails on weekday mornings", "工作日早上整理和摘要近期邮件",
       "Help me organize recent emails:\n"
       "1. Summarize important unread emails\n"
       "2. Prioritize items that need replies\n"
       "3. Draft brief replies for emails that need responses\n"
       "4. Flag urgent items",
       "请帮我整理近期邮件：\n"
       "1. 摘要重要的未读邮件\n"
       "2. 按优先级排序需要回复的内容\n"
       "3. 为需要回复的邮件草拟简短回复\n"
       "4. 标记紧急事项"},
      {"code-review-digest", "0 10 * * 1-5", "development", "GitPullRequest", "Code Review Digest",
       "代码审查摘要", "Summarize pending PRs and code changes on weekdays",
       "工作日汇总待审 PR 和代码变更",
       "Review code changes in the workspace:\n"
       "1. Summary of recent commits\n"
       "2. Pending Pull Requests to review\n"
       "3. Code quality issues to watch\n"
       "Provide concise review suggestions.",
       "请检查当前工作区的代码变更情况：\n"
       "1. 最近的代码提交摘要\n"
       "2. 待审查的 Pull Request\n"
       "3. 需要关注的代码质量问题\n"
       "请给出简明的审查建议。"},
      {"workspace-cleanup", "0 12 * * 6", "maintenance", "FolderSync", "Workspace Cleanup", "工作区清理",
       "Analyze workspace weekly and suggest cleanup (report only, no deletions)",
       "每周六分析工作区，建议清理项目（只报告不删除）",
       "Analyze the workspace and suggest cleanup:\n"
       "1. Find large files or directories\n"
       "2. Identify potentially unused files\n"
       "3. Suggest directory organization\n"
       "Note: Only report findings, do not delete any files.",
       "请分析当前工作区并建议清理操作：\n"
       "1. 查找大文件或目录\n"
       "2. 识别可能不再使用的文件\n"
       "3. 建议目录整理方案\n"
       "注意：只报告发现，不要删除任何文件。"},
  };
  return templates;
}

const AutomationTemplate* find_automation_template(std::string_view id) {
  for (const auto& t : automation_templates())
    if (id == t.id) return &t;
  return nullptr;
}

std::string template_language(const std::string* accept_language) {
  // rfind with position 0 tests only for a prefix, so en-US matches but fr, en does not; a null
  // pointer gives zh.
  return accept_language && accept_language->rfind("en", 0) == 0 ? "en" : "zh";
}

nlohmann::ordered_json template_json(const AutomationTemplate& t, const std::string& language) {
  // Any language other than exactly en gets the Chinese text.
  bool en = language == "en";
  return nlohmann::ordered_json{{"id", t.id},
                                {"name", en ? t.name_en : t.name_zh},
                                {"description", en ? t.description_en : t.description_zh},
                                {"prompt", en ? t.prompt_en : t.prompt_zh},
                                {"schedule_config", {{"type", "cron"}, {"cron", t.cron}}},
                                {"category", t.category},
                                {"icon", t.icon}};
}

}  // namespace velmora::api
