/*
 * Implements the question tool: it reads either one question with optional choices or a list of
 * tabbed questions, shows them through the question channel or the publisher, waits for the reply
 * through wait_for_user and turns it into a result. A sub-agent's context can carry
 * question_channel, which then takes over both the display and the wait from user_channel. The
 * mode chosen from the arguments at the start decides both the event's shape and how the answer is
 * read.
 */
#include "domain/tool/builtin/question.hpp"

#include "core/async/abort_signal.hpp"
#include "domain/tool/user_channel.hpp"
#include "domain/tool/support/user_wait.hpp"
#include "domain/tool/support/web_text.hpp"
#include "core/json/json_parse.hpp"

namespace velmora {
namespace {
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
}  // namespace

std::string QuestionTool::description() const {
  return "Ask the user a question and wait for the response. Use this when you need clarification, "
         "a decision or other input from the user before you continue.\n\n"
         "Single-question mode: give `question` and, optionally, `options` (a list of choices).\n"
         "Multi-question mode: give `questions`, a list of 1 to 4 questions shown as tabs. Each has "
         "`question`, a short `header` (tab label, at most 12 characters), 2 to 4 `options` "
         "({label, description, preview}: `preview` is Markdown shown in a side panel) and "
         "`multiSelect` (true to allow several answers). The answers come back per question.";
}

json QuestionTool::parameters_schema() const {
  json option = {{"type", "object"},
                 {"properties",
                  {{"label", {{"type", "string"}, {"description", "The choice shown to the user"}}},
                   {"description", {{"type", "string"}, {"description", "What the choice means"}}},
                   {"preview", {{"type", "string"}, {"description", "Markdown shown in a side panel"}}}}},
                 {"required", {"label"}}};
  json item = {{"type", "object"},
               {"properties",
                {{"question", {{"type", "string"}, {"description", "The question"}}},
                 {"header", {{"type", "string"}, {"maxLength", 12}, {"description", "Tab label (at most 12 characters)"}}},
                 {"options", {{"type", "array"}, {"minItems", 2}, {"maxItems", 4}, {"items", option}}},
                 {"multiSelect", {{"type", "boolean"}, {"default", false}, {"description", "Allow several answers"}}}}},
               {"required", {"question", "header"}}};
  return {{"type", "object"},
          {"properties",
           {{"question", {{"type", "string"}, {"description", "The question to ask (single-question mode)"}}},
            {"options",
             {{"type", "array"}, {"items", {{"type", "string"}}}, {"description", "Optional choices (single-question mode)"}}},
            {"questions",
             {{"type", "array"}, {"minItems", 1}, {"maxItems", 4}, {"items", item},
              {"description", "Several questions shown as tabs (multi-question mode)"}}}}}};
}

asio::awaitable<ToolResult> QuestionTool::execute(json args, const ToolContext& ctx) {
  // Multi mode needs a non-empty array; an empty or non-array questions value falls back to single
  // mode.
  const bool multi = args.contains("questions") && args["questions"].is_array() && !args["questions"].empty();
  json questions = multi ? args["questions"] : json();
  std::string question;
  json options = json::array();
  if (!multi) {
    // A missing or non-string question leaves the text empty, and non-array options give an empty
    // list; neither is rejected.
    if (args.contains("question") && args["question"].is_string()) question = args["question"].get<std::string>();
    if (args.contains("options") && args["options"].is_array()) options = args["options"];
  }

  // A sub-agent's question goes to the user of the generation that started it.
  const auto& channel = ctx.question_channel ? ctx.question_channel : ctx.user_channel;
  // When question_channel is set it shows the question and publish_fn is not used; with neither,
  // nothing is shown, though the wait can still happen on user_channel.
  if (ctx.question_channel || ctx.publish_fn) {
    ojson data = ojson::object();
    data["call_id"] = ctx.call_id;
    data["session_id"] = ctx.session_id;
    if (multi) {
      data["questions"] = ojson(questions);
    } else {
      data["question"] = question;
      data["options"] = ojson(options);
    }
    if (ctx.question_channel)
      ctx.question_channel->show("question", std::move(data));
    else
      ctx.publish_fn("question", std::move(data));
  }

  // Three questions, for example, give "[Multi-question] 3 questions".
  const std::string summary =
      multi ? "[Multi-question] " + std::to_string(questions.size()) + " questions" : "Question asked: " + question;
  json asked = multi ? json{{"questions", questions}} : json{{"question", question}, {"options", options}};

  // With no one to answer, the call succeeds at once and returns the asked data as metadata.
  if (!channel || !channel->asks_user())
    co_return ToolResult::ok("[No user connected] " + summary, "Question (no listener)", asked);

  UserAnswer got = co_await wait_for_user(channel, ctx.call_id, timeout_, ctx.abort_event);
  // Past these two checks the outcome is taken as an answer.
  if (got.outcome == UserAnswer::Outcome::timed_out)
    co_return ToolResult::fail("Question timed out — no response from user", "(user did not respond within 5 minutes)");
  if (got.outcome == UserAnswer::Outcome::aborted)
    co_return ToolResult::fail("Question cancelled — the generation was aborted");

  const json& answer = got.answer;
  if (!multi) {
    // Single mode returns the answer text in full; only the summary is cut to its first 100
    // characters.
    std::string text = answer_text(answer);
    co_return ToolResult::ok(text, "User answered: " + text::prefix(text, 100),
                             {{"question", question}, {"answer", answer}});
  }

  // Multi mode: a text holding a JSON object of question -> answer, in the order given.
  ojson parsed;
  // ordered_json keeps the keys in the order they appear in the text rather than sorting them.
  if (answer.is_string()) parsed = json_text::parse_or_discard<ojson>(answer.get<std::string>());
  if (answer.is_string() && parsed.is_object()) {
    std::string output;
    // Each pair becomes two lines: {"Lang":"C++","Size":3} gives "Q: Lang\nA: C++\nQ: Size\nA: 3",
    // with non-string answers shown as JSON text.
    for (auto it = parsed.begin(); it != parsed.end(); ++it) {
      if (!output.empty()) output += "\n";
      output += "Q: " + it.key() + "\nA: " + (it->is_string() ? it->get<std::string>() : it->dump());
    }
    co_return ToolResult::ok(output, "User answered " + std::to_string(parsed.size()) + " questions",
                             {{"questions", questions}, {"answers", json(parsed)}});
  }
  // Text that is not a JSON object, or any other non-object value, counts as one answer; an object
  // counts its keys.
  std::size_t n = answer.is_object() ? answer.size() : 1;
  co_return ToolResult::ok(answer_text(answer), "User answered " + std::to_string(n) + " questions",
                           {{"questions", questions}, {"answers", answer}});
}

}  // namespace velmora
