/*
 * Saves submitted plans as uniquely named Markdown files and implements two tools. plan reports a
 * switch between the "plan" and "build" agents through result metadata. submit_plan writes the
 * plan, publishes a "plan-review" event, waits for the user's answer and turns it into an accept,
 * stop or revise result. write_plan_file draws random three-word names and claims each with an
 * exclusive create, so an existing file's name is not reused. submit_plan writes the file through
 * run_blocking before publishing, so the event carries the path of the file just written.
 */
#include "domain/tool/builtin/plan.hpp"

#include "domain/agent/agent.hpp"
#include "core/async/async.hpp"
#include "core/log/log.hpp"
#include "core/async/abort_signal.hpp"
#include "domain/tool/user_channel.hpp"
#include "domain/tool/support/user_wait.hpp"
#include "core/json/json_parse.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <random>
#include <system_error>

namespace velmora {
namespace {
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr std::array<const char*, 24> kAdjectives = {
    "calm", "bold", "warm", "cool", "swift", "keen", "pale", "bright", "wild", "soft", "deep", "clear",
    "quiet", "gentle", "vivid", "subtle", "steady", "crisp", "light", "sharp", "smooth", "fresh", "silent", "rapid"};
constexpr std::array<const char*, 24> kVerbs = {
    "rising", "flowing", "drifting", "glowing", "spinning", "racing", "diving", "soaring",
    "dancing", "weaving", "blazing", "sailing", "chasing", "orbiting", "rolling", "winding",
    "climbing", "floating", "sparking", "humming", "fading", "rushing", "pulsing", "turning"};
constexpr std::array<const char*, 24> kNouns = {
    "falcon", "river", "ember", "crystal", "whisper", "thunder", "shadow", "breeze",
    "comet", "nebula", "meadow", "glacier", "phoenix", "quokka", "cedar", "prism",
    "beacon", "harbor", "canyon", "aurora", "pebble", "lantern", "sparrow", "summit"};
// Every adjective, verb and noun combination, 13824 names; name_at treats an index in this range
// as three base-24 digits.
constexpr std::size_t kNameCount = 24 * 24 * 24;
// Random tries before falling back to the ordered walk over all names.
constexpr int kRandomDraws = 64;

// The index's digits pick words from most to least significant: 1000 = 1*576 + 17*24 + 16 gives
// "bold-floating-beacon", then the suffix and ".md". Indexes must stay below kNameCount, or the
// adjective lookup goes past its array.
std::string name_at(std::size_t index, const std::string& suffix) {
  return std::string(kAdjectives[index / (24 * 24)]) + "-" + kVerbs[(index / 24) % 24] + "-" + kNouns[index % 24] +
         suffix + ".md";
}

// Writes the file when the name is free; false when it exists.
bool create_exclusive(const fs::path& path, const std::string& content) {
  // O_CREAT with O_EXCL makes the existence check and the creation one atomic step, so two writers
  // racing for the same name cannot both get it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    // Only an existing file means "try another name"; every other error, such as no permission, is
    // raised.
    if (errno == EEXIST) return false;
    throw std::system_error(errno, std::generic_category(), "Cannot create plan file " + path.string());
  }
  std::size_t written = 0;
  // write may store fewer bytes than asked, so the loop resumes from the count already written;
  // empty content skips the loop and leaves an empty file.
  while (written < content.size()) {
    ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close and unlink can change it; removing the partial file frees the
      // name instead of leaving a truncated plan behind.
      int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      throw std::system_error(err, std::generic_category(), "Cannot write plan file " + path.string());
    }
    written += static_cast<std::size_t>(n);
  }
  // A failing close can mean the data was not stored, so it is handled like a failed write and the
  // file is removed.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    throw std::system_error(err, std::generic_category(), "Cannot write plan file " + path.string());
  }
  return true;
}

// Shared by every submit_plan result, so each outcome, failures included, carries the same four
// fields.
json plan_metadata(const std::string& title, const std::string& plan, const std::string& plan_path,
                   const json& files) {
  return {{"title", title}, {"plan", plan}, {"plan_path", plan_path}, {"files_to_modify", files}};
}

// Reads a text argument leniently: a missing or null key gives an empty string, and a non-string
// value is kept as its JSON text, so 5 becomes "5".
std::string text_arg(const json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

}  // namespace

fs::path write_plan_file(const fs::path& folder, const std::string& content) {
  fs::create_directories(folder);
  // One generator per thread, seeded once from random_device, so concurrent callers never share
  // generator state.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kNameCount - 1);
  for (int i = 0; i < kRandomDraws; ++i) {
    fs::path p = folder / name_at(pick(rng), "");
    if (create_exclusive(p, content)) return p;
  }
  // Nearly every name is taken: walk the whole list from a random start, then add suffixes.
  for (unsigned long suffix = 1;; ++suffix) {
    // The first sweep repeats the plain names, since random draws can miss a free one; later
    // sweeps try "-2", "-3" and so on before ".md".
    std::string tail = suffix == 1 ? "" : "-" + std::to_string(suffix);
    std::size_t start = pick(rng);
    // Starting at a random index and wrapping with the modulo visits each of the 13824 names
    // exactly once per sweep.
    for (std::size_t k = 0; k < kNameCount; ++k) {
      fs::path p = folder / name_at((start + k) % kNameCount, tail);
      if (create_exclusive(p, content)) return p;
    }
  }
}

std::string PlanTool::description() const {
  return "Switch between plan and build modes. Use command='enter' to switch to plan mode (read-only "
         "analysis), or command='exit' to return to build mode (full tool access).";
}

json PlanTool::parameters_schema() const {
  return {{"type", "object"},
          {"properties",
           {{"command",
             {{"type", "string"}, {"enum", {"enter", "exit"}}, {"description", "'enter' for plan mode, 'exit' for build mode"}}}}},
          {"required", {"command"}}};
}

// Only reports the switch: the "switch_agent" metadata names the agent to use next, and this
// method changes no state itself.
asio::awaitable<ToolResult> PlanTool::execute(json args, const ToolContext& ctx) {
  // at throws when command is absent; the schema's enum is not checked here, so any value other
  // than "enter" is handled as exit.
  const std::string command = args.at("command").get<std::string>();
  // With no agent in the context the tool counts as being in build mode.
  const bool in_plan = ctx.agent && ctx.agent->name == "plan";
  if (command == "enter") {
    if (in_plan) co_return ToolResult::fail("Already in plan mode.");
    co_return ToolResult::ok(
        "Switched to plan mode. You now have read-only access for analysis and planning. Use "
        "plan(command='exit') to return to build mode when ready to implement.",
        std::nullopt, {{"switch_agent", "plan"}});
  }
  if (!in_plan) co_return ToolResult::fail("Not in plan mode.");
  co_return ToolResult::ok("Switched to build mode. Full tool access restored.", std::nullopt,
                           {{"switch_agent", "build"}});
}

std::string SubmitPlanTool::description() const {
  return "Submit a structured implementation plan for user review. The plan will be displayed in a "
         "review panel where the user can accept it (switching to build mode for execution) or "
         "request revisions.";
}

json SubmitPlanTool::parameters_schema() const {
  return {{"type", "object"},
          {"properties",
           {{"title", {{"type", "string"}, {"description", "Short title of the plan"}}},
            {"plan",
             {{"type", "string"},
              {"description",
               "The full plan in Markdown: context or summary, numbered steps with file paths, and "
               "verification steps"}}},
            {"files_to_modify",
             {{"type", "array"}, {"items", {{"type", "string"}}}, {"description", "Paths of the files to be created or changed"}}}}},
          {"required", {"title", "plan", "files_to_modify"}}};
}

// The plan is saved and the review event published before the wait, so the file remains whatever
// the user later answers.
asio::awaitable<ToolResult> SubmitPlanTool::execute(json args, const ToolContext& ctx) {
  const std::string title = text_arg(args, "title");
  const std::string plan = text_arg(args, "plan");
  // The list is passed on as given, without checking it is an array of strings; a missing list
  // becomes an empty array.
  const json files = args.contains("files_to_modify") ? args["files_to_modify"] : json::array();

  // Below the working folder, which is the backend's data folder.
  const fs::path folder = fs::path("data") / "plans";
  // The title becomes a level-one Markdown heading above the plan body.
  const std::string content = "# " + title + "\n\n" + plan;
  // By reference (CONTRIBUTING.md, "Coroutines and GCC 12").
  const std::string plan_path = co_await run_blocking(
      [&folder, &content] { return write_plan_file(folder, content).make_preferred().string(); });
  log::get("tool")->info("Plan written to: {}", plan_path);

  json meta = plan_metadata(title, plan, plan_path, files);
  // ordered_json keeps the fields in insertion order; the event is sent only when a publisher
  // exists.
  if (ctx.publish_fn) {
    ojson data = ojson::object();
    data["call_id"] = ctx.call_id;
    data["title"] = title;
    data["plan"] = plan;
    data["plan_path"] = plan_path;
    data["files_to_modify"] = ojson(files);
    data["session_id"] = ctx.session_id;
    ctx.publish_fn("plan-review", std::move(data));
  }

  // Without a listening user the tool succeeds at once with the metadata instead of failing, so
  // the plan still counts as submitted.
  if (!ctx.user_channel || !ctx.user_channel->asks_user())
    co_return ToolResult::ok("[No user connected] Plan submitted: " + title, "Plan: " + title, meta);

  UserAnswer got = co_await wait_for_user(ctx.user_channel, ctx.call_id, timeout_, ctx.abort_event);
  // Any outcome other than answered and timed_out is reported as an abort; both failures keep the
  // plan metadata.
  if (got.outcome != UserAnswer::Outcome::answered) {
    ToolResult r = got.outcome == UserAnswer::Outcome::timed_out
                       ? ToolResult::fail("Plan review timed out — no response from user",
                                          "(user did not respond within 10 minutes)")
                       : ToolResult::fail("Plan review cancelled — the generation was aborted");
    r.metadata = meta;
    co_return r;
  }

  // A text answer holding JSON is replaced by the parsed value; text that does not parse stays a
  // plain string.
  json answer = got.answer;
  if (answer.is_string()) {
    json parsed = json_text::parse_or_discard(answer.get<std::string>());
    if (!parsed.is_discarded()) answer = std::move(parsed);
  }
  // Only an object selects an action; strings, numbers and arrays get the generic reply at the
  // end.
  if (answer.is_object()) {
    const json action = answer.contains("action") ? answer["action"] : json();
    // A missing or null action counts as acceptance, so an object carrying only a mode accepts the
    // plan.
    if (action.is_null() || action == "accept") {
      // Without a mode, or with a null one, "auto" is reported.
      std::string mode = answer.contains("mode") && !answer["mode"].is_null() ? answer_text(answer["mode"]) : "auto";
      json m = meta;
      m["switch_agent"] = "build";
      m["plan_accepted"] = true;
      m["build_mode"] = mode;
      co_return ToolResult::ok("Plan accepted by user (mode: " + mode +
                                   "). Switch to build mode and implement the plan:\n\n" + plan,
                               "Plan accepted: " + title, std::move(m));
    }
    // Stopping makes no agent switch; the result tells the model to wait for the user.
    if (action == "stop") {
      json m = meta;
      m["plan_stopped"] = true;
      co_return ToolResult::ok(
          "User chose to stop and review the plan independently. The plan is saved for their review. Do "
          "not continue — wait for the user's next message.",
          "Plan saved: " + title, std::move(m));
    }
    // Any other action, known or not, is treated as a revision request; missing or null feedback
    // gives an empty string.
    std::string feedback =
        answer.contains("feedback") && !answer["feedback"].is_null() ? answer_text(answer["feedback"]) : "";
    json m = meta;
    m["plan_revised"] = true;
    m["feedback"] = feedback;
    co_return ToolResult::ok("User requested revisions to the plan.\nFeedback: " + feedback +
                                 "\n\nRevise your plan based on this feedback and call submit_plan again.",
                             "Plan revision requested", std::move(m));
  }
  // Uses got.answer rather than the parsed value, so the reply is shown as the user sent it.
  co_return ToolResult::ok("User response: " + answer_text(got.answer) +
                               "\n\nRevise your plan and call submit_plan again.",
                           "Plan response received", meta);
}

}  // namespace velmora
