#include "engine/generation/turn.hpp"

#include "common/base64.hpp"
#include "common/text.hpp"
#include "core/async/async.hpp"
#include "core/json/json_parse.hpp"
#include "core/log/log.hpp"
#include "core/memory/release.hpp"
#include "domain/fts/index_manager.hpp"
#include "domain/provider/account.hpp"
#include "domain/provider/registry.hpp"
#include "domain/skill/skill_registry.hpp"
#include "domain/tool/tool_registry.hpp"
#include "engine/conversation/history.hpp"
#include "engine/conversation/store.hpp"
#include "engine/generation/compaction.hpp"
#include "engine/generation/request_fit.hpp"
#include "engine/generation/step.hpp"
#include "engine/generation/system_prompt.hpp"
#include "engine/generation/title.hpp"
#include "engine/streaming/generation_job.hpp"
#include "infra/config/settings.hpp"
#include "infra/storage/database.hpp"
#include "infra/storage/row_changes.hpp"
#include "infra/storage/statement_cache.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>

namespace velmora::generation {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

auto turn_log() {
  static auto l = log::get("session.prompt");
  return l;
}

// Both paths absolute and real.
bool lies_within(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto r = root.begin(), p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

constexpr const char* kStepCapNote =
    "[System: You have reached the maximum number of steps. Stop using tools and provide a final "
    "summary of what you have accomplished and any remaining work.]";
constexpr const char* kFirstTurnNudge =
    "[System: You have access to tools. Please use them to analyze the attached files and provide a "
    "thorough response.]";

std::string first_chars(const std::string& s, std::size_t n) {
  std::size_t count = 0, i = 0;
  while (i < s.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    i += c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    ++count;
  }
  return s.substr(0, std::min(i, s.size()));
}

long long count_of(const ojson& usage, const char* key) {
  auto it = usage.find(key);
  return it != usage.end() && it->is_number() ? it->get<long long>() : 0;
}

// Five token counts summed over steps; `total` only in a snapshot.
struct TokenCounts {
  long long input = 0, output = 0, reasoning = 0, cache_read = 0, cache_write = 0, total = 0;
  bool any() const { return input || output || reasoning || cache_read || cache_write; }
  json to_json(bool with_total) const {
    json j = {{"input", input}, {"output", output}, {"reasoning", reasoning},
              {"cache_read", cache_read}, {"cache_write", cache_write}};
    if (with_total) j["total"] = total;
    return j;
  }
};

// The generation's cost and token totals on the newest of `ids` that still exists.
void store_generation_totals(SQLite::Database& c, const std::vector<std::string>& ids, double cost,
                             const json& tokens, const json& accumulated) {
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
    auto kept_q = storage::kept_statement(c, "SELECT data FROM message WHERE id = ?");
    SQLite::Statement& q = *kept_q;
    q.bind(1, *it);
    if (!q.executeStep()) continue;
    json data = json_text::parse_or_discard(q.getColumn(0).getString());
    if (!data.is_object()) data = json::object();
    data["cost"] = cost;
    data["tokens"] = tokens;
    data["tokens_accumulated"] = accumulated;
    auto kept_u = storage::kept_statement(c, "UPDATE message SET data = ?, time_updated = ? WHERE id = ?");
    SQLite::Statement& u = *kept_u;
    u.bind(1, data.dump());
    u.bind(2, storage::now_utc());
    u.bind(3, *it);
    u.exec();
    return;
  }
}

// Where a step begins in the store: the history, then the step's assistant message with its
// step-start part, in one commit (the message shows with its first part). The history is read
// before the message, so it does not hold it.
struct StepRows {
  conversation::SharedRequest history;
  std::vector<json> artifacts;
  std::string message_id;
  std::string part_id;  // the step-start part
};

StepRows start_step_rows(SQLite::Database& c, const std::string& sid, const json& doc, int step,
                         bool read_artifacts) {
  StepRows out;
  out.history = conversation::get_request_history_for_llm(c, sid);
  if (read_artifacts) out.artifacts = conversation::get_artifact_states(c, sid);
  out.message_id = conversation::create_message(c, sid, doc).id;
  out.part_id = conversation::create_part(c, out.message_id, sid, {{"type", "step-start"}, {"step", step}}).id;
  return out;
}

// A step's rows with their commit, which may still be under way while the model request starts.
struct StartedStep {
  StepRows rows;
  storage::PendingCommit commit;
};

// The conversation as the set-up reads it, and the prompt's rows it writes.
struct PromptRows {
  bool created = false;
  json permission;
  std::string directory = ".";
};

PromptRows store_prompt_rows(SQLite::Database& c, const std::string& sid, const PromptRequest& req,
                             const std::string& agent_name, bool skip_user_message) {
  PromptRows out;
  auto existing = conversation::get_session(c, sid);
  if (existing) {
    out.permission = existing->permission;
    out.directory = existing->directory;
  }
  if (skip_user_message) return out;
  if (!existing) {
    conversation::NewSession ns;
    ns.id = sid;
    ns.directory = req.workspace ? *req.workspace : ".";
    out.directory = conversation::create_session(c, ns).directory;
    out.created = true;
  }
  auto m = conversation::create_message(c, sid, {{"role", "user"}, {"agent", agent_name}});
  conversation::create_part(c, m.id, sid, {{"type", "text"}, {"text", req.text}});
  if (req.attachments.is_array() && !req.attachments.empty())
    conversation::update_message_file_parts(c, m.id, sid, req.attachments);
  return out;
}

// The hosted proxy's token is refreshed before the first step when it has run out.
bool proxy_refresh_due(const std::shared_ptr<Settings>& s) {
  return s && !s->proxy_url.empty() && !s->proxy_refresh_token.empty() && !s->proxy_token.empty() &&
         proxy_token_expired(s->proxy_token);
}

// The artifact cache from the stored artifact parts (read with the first step's history).
void fill_artifact_cache(ArtifactCache& cache, const std::vector<json>& artifacts) {
  for (const auto& st : artifacts) {
    json meta = st.contains("metadata") && st["metadata"].is_object() ? st["metadata"] : json::object();
    json input = st.contains("input") && st["input"].is_object() ? st["input"] : json::object();
    auto pick = [&](const char* key) -> std::optional<std::string> {
      if (meta.contains(key) && meta[key].is_string()) return meta[key].get<std::string>();
      if (input.contains(key) && input[key].is_string()) return input[key].get<std::string>();
      return std::nullopt;
    };
    auto identifier = pick("identifier");
    auto content = pick("content");
    // A refused call changed nothing.
    if (!identifier || !content || st.value("status", "") == "error") continue;
    ArtifactEntry a;
    a.content = *content;
    a.type = pick("type").value_or("code");
    a.title = pick("title").value_or("Untitled");
    a.language = pick("language").value_or("");
    cache[*identifier] = std::move(a);
  }
}

// The note that sends the model back to its open to-dos (at most five named), or none.
std::optional<std::string> open_todos_note(const std::vector<json>& todos) {
  std::vector<const json*> open;
  for (const auto& t : todos) {
    auto s = t.is_object() ? t.value("status", "") : "";
    if (s == "pending" || s == "in_progress") open.push_back(&t);
  }
  if (open.empty()) return std::nullopt;
  std::string names;
  for (std::size_t i = 0; i < open.size() && i < 5; ++i) {
    if (i) names += ", ";
    const json& t = *open[i];
    names += t.contains("content") && t["content"].is_string() ? t["content"].get<std::string>() : "unnamed";
  }
  return "[System: You have " + std::to_string(open.size()) + " incomplete todo(s): " + names +
         ". Continue working on them. Call the todo tool to update status, then use tools to "
         "complete each task.]";
}

// One turn: the set-up, its steps one after another, and the wrap-up. It alone holds the
// turn's state; a step reads what it needs and gives back its outcome (step.hpp).
class Turn {
 public:
  Turn(std::shared_ptr<GenerationJob> job, PromptRequest request, GenerationServices services,
       bool skip_user_message)
      : job_(std::move(job)),
        request_(std::move(request)),
        services_(std::move(services)),
        skip_user_message_(skip_user_message),
        session_id_(job_->session_id()) {}

  // Raises on the generation's failures (run_generation reports them).
  asio::awaitable<void> run() {
    co_await set_up();
    co_await run_steps();
    co_await wrap_up();
  }

 private:
  // --- Set-up.

  asio::awaitable<void> set_up() {
    choose_agent();
    co_await choose_model();
    co_await store_prompt();
    offer_skills();
    co_await index_workspace();
    build_prompt();
    build_rules();
    // The artifact cache comes with the first step's history (run_steps).
  }

  void choose_agent() {
    const auto& agents = services_.agent_registry;
    AgentPtr agent = agents ? agents->get(request_.agent) : nullptr;
    if (!agent && agents) agent = agents->default_agent();
    if (!agent) throw std::runtime_error("No agent available");
    acting_.agent = std::move(agent);
  }

  // The model asked for, the agent's, else a free one, else the first; resolved with one refresh
  // of the model lists.
  asio::awaitable<void> choose_model() {
    auto& registry = *services_.provider_registry;
    std::string& model_id = acting_.model_id;
    const AgentInfo& agent = *acting_.agent;
    if (request_.model && !request_.model->empty()) {
      model_id = *request_.model;
    } else if (agent.model && !agent.model->model_id.empty()) {
      model_id = agent.model->model_id;
    } else {
      auto all = registry.all_models();
      auto free = std::find_if(all.begin(), all.end(), [](const ModelInfo& m) { return m.is_free(); });
      if (free != all.end()) model_id = free->id;
      else if (!all.empty()) model_id = all.front().id;
    }

    auto resolved = model_id.empty() ? std::nullopt : registry.resolve_model(model_id);
    if (!resolved) {
      try {
        co_await registry.refresh_models();
      } catch (const std::exception&) {
      }
      if (model_id.empty()) {
        auto all = registry.all_models();
        if (!all.empty()) model_id = all.front().id;
      }
      if (!model_id.empty()) resolved = registry.resolve_model(model_id);
    }
    if (!resolved) throw std::runtime_error("Model not found: " + (model_id.empty() ? std::string("(no model available)") : model_id));
    acting_.provider = resolved->provider;
    acting_.model_info = resolved->model;
  }

  // The conversation and the prompt's rows, and the directory as stored, from the same read of
  // the conversation. When nothing that touches the store runs between the set-up and the first
  // step (no index pass over a workspace, no token refresh), the first step's rows go in the same
  // commit, which then goes on while the set-up ends and the model request starts, as a step's
  // does.
  asio::awaitable<void> store_prompt() {
    const std::string& sid = session_id_;
    first_user_text_ = request_.text;
    const bool skip = skip_user_message_;
    const std::string agent_name = acting_.agent->name;
    const bool may_start_step = !proxy_refresh_due(services_.settings);
    const bool indexes = services_.index_manager != nullptr;
    const json step_doc = assistant_message_doc();
    const PromptRequest& request = request_;
    struct Setup {
      PromptRows rows;
      std::shared_ptr<StepRows> first_step;
    };
    auto shared_commit = std::make_shared<bool>(false);  // the step's rows are in it
    auto setup_rows = [&](SQLite::Database& c) {
      Setup out;
      out.rows = store_prompt_rows(c, sid, request, agent_name, skip);
      // The workspace as index_workspace finds it.
      const auto& dir = out.rows.directory;
      const bool index_pass = indexes && ((!dir.empty() && dir != ".") || request.workspace);
      if (may_start_step && !index_pass) {
        // A failure of the step's rows leaves the prompt's: the loop then begins the step alone.
        c.exec("SAVEPOINT first_step");
        try {
          out.first_step = std::make_shared<StepRows>(start_step_rows(c, sid, step_doc, 1, true));
          c.exec("RELEASE first_step");
          *shared_commit = true;
        } catch (const std::exception&) {
          out.first_step.reset();
          c.exec("ROLLBACK TO first_step");
          c.exec("RELEASE first_step");
        }
      }
      return out;
    };
    // Should the shared commit fail, the prompt's rows are stored alone, as they would have been.
    std::function<void(SQLite::Database&)> prompt_alone = [shared_commit, sid, req = request_,
                                                           agent_name, skip](SQLite::Database& c) {
      if (*shared_commit) store_prompt_rows(c, sid, req, agent_name, skip);
    };
    auto starting = services_.db->transaction_committing(setup_rows, prompt_alone);
    auto begun = co_await std::move(starting);
    Setup result = std::move(begun.first);
    if (result.first_step) {
      first_step_ = std::make_unique<StartedStep>(StartedStep{std::move(*result.first_step), std::move(begun.second)});
      created_messages_.push_back(first_step_->rows.message_id);
    } else {
      auto committed = begun.second.wait();
      co_await std::move(committed);
    }
    is_first_turn_ = result.rows.created;
    session_permission_data_ = std::move(result.rows.permission);
    directory_ = std::move(result.rows.directory);
  }

  // Skills are offered only while the skill tool is there to load them.
  void offer_skills() {
    if (services_.skills && services_.tool_registry && services_.tool_registry->get("skill"))
      skill_names_ = services_.skills->skill_names();
  }

  // The workspace, and its full-text index; attachments from elsewhere become searchable too.
  asio::awaitable<void> index_workspace() {
    if (!directory_.empty() && directory_ != ".") workspace_ = directory_;
    else workspace_ = request_.workspace;
    if (!services_.index_manager || !workspace_) co_return;

    const std::string& sid = session_id_;
    auto manager = services_.index_manager;
    try {
      co_await manager->ensure_index(*workspace_, sid);
      fts_status_ = manager->index_status(sid);
      std::error_code ec;
      auto root = std::filesystem::weakly_canonical(*workspace_, ec);
      for (const auto& a : request_.attachments.is_array() ? request_.attachments : json::array()) {
        if (!a.is_object() || !a.contains("path") || !a["path"].is_string()) continue;
        std::string path = a["path"].get<std::string>();
        std::error_code pec;
        if (path.empty() || !std::filesystem::exists(path, pec)) continue;
        auto real = std::filesystem::canonical(path, pec);
        if (pec) continue;
        if (!ec && lies_within(real, root)) continue;
        try {
          co_await manager->ingest_file(*workspace_, real.string());
        } catch (const std::exception& e) {
          turn_log()->warn("FTS: ingest of {} failed: {}", path, e.what());
        }
      }
    } catch (const boost::system::system_error& e) {
      if (e.code() == boost::asio::error::operation_aborted) throw;
      turn_log()->warn("FTS: setup failed for session {}: {}", sid, e.what());
      fts_status_.reset();
    } catch (const std::exception& e) {
      turn_log()->warn("FTS: setup failed for session {}: {}", sid, e.what());
      fts_status_.reset();
    }
  }

  // The system prompt of the acting agent; after an agent switch without the skills section.
  void build_prompt(bool with_skills = true) {
    SystemPromptInputs in;
    in.directory = directory_;
    if (with_skills) in.skill_names = skill_names_;
    in.workspace = workspace_;
    in.fts_status = fts_status_;
    system_prompt_ = build_system_prompt(*acting_.agent, in);
  }

  void build_rules() {
    session_rules_ = parse_session_permissions(session_permission_data_);
    presets_ = presets_to_ruleset(request_.permission_presets);
    if (request_.inherited_rules) presets_ = merge_rulesets(*request_.inherited_rules, presets_);
    job_->subtask_rules = std::make_shared<const Ruleset>(merge_rulesets(presets_, session_rules_));
    acting_.permissions = rules_for(*acting_.agent, presets_, session_rules_);
  }

  // What a step's assistant message starts with: its role, agent, model and provider.
  json assistant_message_doc() const {
    return {{"role", "assistant"},
            {"agent", acting_.agent->name},
            {"model_id", acting_.model_id},
            {"provider_id", acting_.provider->id()}};
  }

  // --- Steps.

  asio::awaitable<void> run_steps() {
    const auto& abort = job_->abort_event;
    for (;;) {
      if (abort->is_set()) {
        co_await drop_unused_first_step();
        break;
      }
      ++step_;
      if (step_ > kHardMaxSteps) {
        if (step_ != kHardMaxSteps + 1) break;
        turn_log()->warn("Step cap of {} reached for session {}, asking for a final summary",
                       kHardMaxSteps, session_id_);
        co_await store_note(kStepCapNote);
      }
      job_->publish("step-start", ojson{{"step", step_}, {"session_id", session_id_}});

      StartedStep started = co_await begin_step();
      StepOutcome outcome = co_await run_one_step(started);
      const AfterStep after = outcome.after;
      take(std::move(outcome));
      const bool again = co_await continues_after(after);
      if (!again) break;
    }
  }

  // A first step stored with the set-up and never run leaves no message behind.
  asio::awaitable<void> drop_unused_first_step() {
    if (!first_step_) co_return;
    auto unused = std::move(first_step_);
    auto settled = unused->commit.outcome();
    std::exception_ptr failed = co_await std::move(settled);
    if (failed) std::rethrow_exception(failed);
    const std::string& part_id = unused->rows.part_id;
    co_await services_.db->transaction(
        [&](SQLite::Database& c) { conversation::delete_part(c, part_id); });
  }

  // The step's rows: those stored with the set-up for the first step, else a commit of their
  // own that goes on while the model request starts.
  asio::awaitable<StartedStep> begin_step() {
    if (first_step_) {
      StartedStep started = std::move(*first_step_);
      first_step_.reset();
      co_return started;
    }
    if (step_ == 1 && proxy_refresh_due(services_.settings)) {
      try {
        co_await refresh_proxy_token(services_.settings, services_.provider_registry);
      } catch (const std::exception& e) {
        turn_log()->warn("Proxy token refresh before the first step failed: {}", e.what());
      }
    }
    const std::string& sid = session_id_;
    const json doc = assistant_message_doc();
    const bool read_artifacts = !artifacts_read_;
    const int n = step_;
    auto begun = co_await services_.db->transaction_committing(
        [&](SQLite::Database& c) { return start_step_rows(c, sid, doc, n, read_artifacts); });
    created_messages_.push_back(begun.first.message_id);
    co_return StartedStep{std::move(begun.first), std::move(begun.second)};
  }

  asio::awaitable<StepOutcome> run_one_step(StartedStep& started) {
    if (!artifacts_read_) {
      artifacts_read_ = true;
      fill_artifact_cache(*job_->artifact_cache, started.rows.artifacts);
    }
    last_message_id_ = started.rows.message_id;
    std::optional<long long> max_ctx;
    if (acting_.model_info) max_ctx = acting_.model_info->capabilities.max_context;
    StepInput input{
        .job = job_,
        .services = services_,
        .acting = acting_,
        .system_prompt = system_prompt_,
        .presets = presets_,
        .session_rules = session_rules_,
        .workspace = workspace_,
        .reasoning = request_.reasoning,
        .format = request_.format,
        .message_id = std::move(started.rows.message_id),
        .history = fit_request_messages(std::move(started.rows.history), session_id_, max_ctx),
        .commit = std::move(started.commit),
        .cost_before = total_cost_,
        .created_messages = created_messages_,
        .memory = std::move(tool_memory_),
    };
    StepOutcome outcome = co_await run_step(input);
    co_return outcome;
  }

  // The step's outcome becomes the turn's: its cost and tokens, its finish, what its tool calls
  // left, the agent it switched to and the end it left to store.
  void take(StepOutcome outcome) {
    total_cost_ += outcome.cost;
    finish_reason_ = std::move(outcome.finish_reason);
    if (outcome.usage) {
      const auto& u = *outcome.usage;
      total_tokens_.input += count_of(u, "input");
      total_tokens_.output += count_of(u, "output");
      total_tokens_.reasoning += count_of(u, "reasoning");
      total_tokens_.cache_read += count_of(u, "cache_read");
      total_tokens_.cache_write += count_of(u, "cache_write");
      latest_tokens_ = {count_of(u, "input"),      count_of(u, "output"),
                        count_of(u, "reasoning"),  count_of(u, "cache_read"),
                        count_of(u, "cache_write"), count_of(u, "total")};
    }
    tool_memory_ = std::move(outcome.memory);
    if (outcome.switched) {
      acting_ = std::move(*outcome.switched);
      build_prompt(false);
    }
    if (outcome.end) step_end_ = std::move(outcome.end);
  }

  // Whether another step follows, and the note that sends the model on when one is due.
  asio::awaitable<bool> continues_after(AfterStep after) {
    // Only a turn that ends here keeps the step's end for the wrap-up's commit.
    if (after != AfterStep::stop) co_await store_step_end();
    if (after == AfterStep::compact) {
      co_await run_compaction(session_id_, job_, services_.db, services_.provider_registry,
                              services_.agent_registry, acting_.model_id);
      co_return true;
    }
    if (after == AfterStep::next) co_return true;

    if (finish_reason_ == "length") {
      co_await store_step_end();
      co_return true;
    }
    if (step_ == 1 && request_.attachments.is_array() && request_.attachments.size() >= 3 &&
        !job_->abort_event->is_set()) {
      co_await store_step_end();
      co_await store_note(kFirstTurnNudge);
      co_return true;
    }
    if (continuation_attempts_ < kMaxContinuationAttempts) {
      if (auto note = open_todos_note(tool_memory_.todos)) {
        ++continuation_attempts_;
        co_await store_step_end();
        co_await store_note(*note);
        co_return true;
      }
    }
    co_return false;
  }

  // Stores and publishes a step end left by the step, if any.
  asio::awaitable<void> store_step_end() {
    if (!step_end_) co_return;
    StepEnd end = std::move(step_end_);
    step_end_ = {};
    co_await services_.db->transaction(end.writes);
    job_->publish("step-finish", std::move(end.event));
  }

  asio::awaitable<void> store_note(const std::string& text) {
    const std::string& sid = session_id_;
    json doc = {{"role", "user"}, {"agent", acting_.agent->name}, {"system", true}};
    co_await services_.db->transaction([&](SQLite::Database& c) {
      auto m = conversation::create_message(c, sid, doc);
      conversation::create_part(c, m.id, sid, {{"type", "text"}, {"text", text}});
    });
  }

  // --- Wrap-up.

  asio::awaitable<void> wrap_up() {
    co_await store_totals();
    job_->publish("done", ojson{{"session_id", session_id_},
                                {"finish_reason", job_->abort_event->is_set() ? std::string("aborted") : finish_reason_},
                                {"total_cost", total_cost_}});
    if (is_first_turn_) co_await title_conversation();
  }

  // The last step's end, the clean-up of empty messages and the totals in one commit; should
  // that fail, each is done alone.
  asio::awaitable<void> store_totals() {
    const std::string& sid = session_id_;
    const bool totals = !last_message_id_.empty() && (total_cost_ > 0 || total_tokens_.any());
    const auto& ids = created_messages_;
    const double cost = total_cost_;
    const json tokens = latest_tokens_.to_json(true);
    const json accumulated = total_tokens_.to_json(false);
    bool stored = false;
    if (totals || step_end_) {
      const auto& writes = step_end_.writes;
      try {
        co_await services_.db->transaction([&](SQLite::Database& c) {
          if (writes) writes(c);
          sweep_empty_assistant_messages(c, ids);
          if (totals) store_generation_totals(c, ids, cost, tokens, accumulated);
        });
        stored = true;
      } catch (const std::exception& e) {
        // A deleted conversation fails here too and ends silently below.
        if (!is_foreign_key_failure(e))
          turn_log()->warn("Wrap-up commit failed for session {}, storing its parts one by one: {}", sid, e.what());
      }
    }
    if (stored) {
      if (step_end_) {
        StepEnd end = std::move(step_end_);
        step_end_ = {};
        job_->publish("step-finish", std::move(end.event));
      }
      co_return;
    }

    co_await store_step_end();
    co_await delete_empty_assistant_messages(*services_.db, created_messages_, session_id_);
    if (!totals) co_return;
    try {
      co_await services_.db->transaction(
          [&](SQLite::Database& c) { store_generation_totals(c, ids, cost, tokens, accumulated); });
    } catch (const std::exception& e) {
      if (is_foreign_key_failure(e)) throw;
      turn_log()->warn("Failed to persist cost/tokens on message {}: {}", last_message_id_, e.what());
    }
  }

  // A first turn's title: the model's, else the prompt's first 60 characters.
  asio::awaitable<void> title_conversation() {
    const std::string& sid = session_id_;
    auto title = co_await auto_title_session(sid, first_user_text_, services_.db, services_.provider_registry,
                                             services_.agent_registry, acting_.model_id);
    if (title) co_return;
    auto fallback = first_chars(text::trim(first_user_text_), 60);
    if (fallback.empty()) co_return;
    try {
      co_await services_.db->transaction(
          [&](SQLite::Database& c) { conversation::update_session_title(c, sid, fallback); });
    } catch (const std::exception& e) {
      turn_log()->warn("Failed to persist fallback title for {}: {}", sid, e.what());
    }
  }

  // What the turn was asked and works with.
  const std::shared_ptr<GenerationJob> job_;
  const PromptRequest request_;
  const GenerationServices services_;
  const bool skip_user_message_;
  const std::string session_id_;

  // Set up once (the acting agent changes when a tool call switches it).
  Acting acting_;
  std::string directory_ = ".";
  std::optional<std::string> workspace_;
  std::vector<std::string> skill_names_;
  std::optional<json> fts_status_;
  std::string system_prompt_;
  Ruleset presets_, session_rules_;
  json session_permission_data_;
  bool is_first_turn_ = false;
  std::string first_user_text_;

  // Carried from step to step.
  int step_ = 0;
  int continuation_attempts_ = 0;
  bool artifacts_read_ = false;
  // The first step's rows when they went in with the set-up's commit, until the loop takes them.
  std::unique_ptr<StartedStep> first_step_;
  // Assistant messages made by this turn, in creation order: the only ones its clean-up may
  // delete.
  std::vector<std::string> created_messages_;
  std::string last_message_id_;
  ToolMemory tool_memory_;
  StepEnd step_end_;  // the last step's end, until stored

  // The turn's totals.
  std::string finish_reason_ = "stop";
  double total_cost_ = 0.0;
  TokenCounts total_tokens_;
  TokenCounts latest_tokens_;
};

}  // namespace

bool is_foreign_key_failure(const std::exception& e) {
  if (auto* se = dynamic_cast<const SQLite::Exception*>(&e))
    return se->getExtendedErrorCode() == SQLITE_CONSTRAINT_FOREIGNKEY;
  return false;
}

bool proxy_token_expired(const std::string& token) {
  auto a = token.find('.');
  if (a == std::string::npos) return false;
  auto b = token.find('.', a + 1);
  if (b == std::string::npos || token.find('.', b + 1) != std::string::npos) return false;
  auto payload = text::base64url_decode(token.substr(a + 1, b - a - 1));
  if (!payload) return false;
  json claims = json_text::parse_or_discard(*payload);
  if (!claims.is_object()) return false;
  double exp = 0;
  if (auto it = claims.find("exp"); it != claims.end() && it->is_number()) exp = it->get<double>();
  double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  return now >= exp - 60;
}

asio::awaitable<void> run_generation(std::shared_ptr<GenerationJob> job, PromptRequest request,
                                     GenerationServices services, bool skip_user_message) {
  struct Completer {
    std::shared_ptr<GenerationJob> job;
    ~Completer() { job->complete(); }
  } completer{job};
  const std::shared_ptr<storage::Database> db = services.db;
  try {
    Turn turn(job, std::move(request), std::move(services), skip_user_message);
    co_await turn.run();
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
    turn_log()->error("Generation {} failed: {}", job->stream_id(), e.what());
    job->publish("agent-error", ojson{{"error_message", e.what()}});
  } catch (const std::exception& e) {
    if (is_foreign_key_failure(e)) {
      turn_log()->info("Session {} deleted during generation, stopping stream {}", job->session_id(),
                     job->stream_id());
    } else {
      turn_log()->error("Generation {} failed: {}", job->stream_id(), e.what());
      job->publish("agent-error", ojson{{"error_message", e.what()}});
    }
  }
  // The stream ends first; then what the generation freed (its history, its stream buffers, the
  // pages its reads left in the connections' caches) goes back to the system.
  job->complete();
  co_await run_blocking([&] {
    memory::release_free_memory([&] {
      if (db) storage::release_connection_memory(*db);
    });
  });
}

}  // namespace velmora::generation
