/*
 * Runs one generation for a session from its prompt to its end. run does setup, loop and wrap_up
 * in that order. setup resolves the agent and model, stores the user's prompt (and, when it can,
 * the first step's rows in the same commit), indexes the workspace, and builds the system prompt
 * and permission rules. loop runs steps: each stores an assistant message with a step-start part,
 * fits the history and hands it to SessionProcessor, then adds up cost and tokens and chooses
 * whether to continue, compact, add a note or stop. wrap_up commits the last step's end, sweeps
 * empty assistant messages, stores totals, publishes "done" and titles a new conversation.
 */
#include "engine/generation/prompt.hpp"

#include "domain/skill/skill_registry.hpp"
#include "common/base64.hpp"

#include "infra/config/settings.hpp"
#include "domain/fts/index_manager.hpp"
#include "core/async/async.hpp"
#include "core/log/log.hpp"
#include "core/memory/release.hpp"
#include "domain/provider/account.hpp"
#include "domain/provider/registry.hpp"
#include "engine/generation/compaction.hpp"
#include "engine/conversation/history.hpp"
#include "engine/generation/processor.hpp"
#include "engine/generation/request_fit.hpp"
#include "engine/conversation/store.hpp"
#include "engine/generation/system_prompt.hpp"
#include "engine/generation/title.hpp"
#include "infra/storage/database.hpp"
#include "infra/storage/row_changes.hpp"
#include "infra/storage/statement_cache.hpp"
#include "engine/streaming/generation_job.hpp"
#include "domain/tool/tool_registry.hpp"
#include "common/text.hpp"
#include "core/json/json_parse.hpp"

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

// Created once, on the first call, and shared by every later call through the function-local
// static.
auto logger() {
  static auto l = log::get("session.prompt");
  return l;
}

// Both paths absolute and real.
bool lies_within(const std::filesystem::path& path, const std::filesystem::path& root) {
  // Compares root's components with path's, position by position. Path lies within root when each
  // non-empty root component matches: root /w/proj holds /w/proj/a.txt and /w/proj itself, but not
  // /w/project, because "project" differs from "proj".
  auto r = root.begin(), p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// Both notes go in as system user messages through store_note, so the model reads them in the next
// step's history.
constexpr const char* kStepCapNote =
    "[System: You have reached the maximum number of steps. Stop using tools and provide a final "
    "summary of what you have accomplished and any remaining work.]";
constexpr const char* kFirstTurnNudge =
    "[System: You have access to tools. Please use them to analyze the attached files and provide a "
    "thorough response.]";

// Cuts after n UTF-8 code points, sized by each lead byte: under 0x80 is 1 byte, 110xxxxx is 2,
// 1110xxxx is 3, 11110xxx is 4, and any other byte counts as 1. For "héllo" with n = 2, 'h' takes
// 1 byte and 0xC3 takes 2, so it returns "hé". The min guards a sequence cut short at the end.
std::string first_chars(const std::string& s, std::size_t n) {
  std::size_t count = 0, i = 0;
  while (i < s.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    i += c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    ++count;
  }
  return s.substr(0, std::min(i, s.size()));
}

// A missing or non-numeric count reads as 0, so partial usage data from a provider still adds up.
long long count_of(const json& usage, const char* key) {
  auto it = usage.find(key);
  return it != usage.end() && it->is_number() ? it->get<long long>() : 0;
}

// Deletes those of the messages `ids` that have no part.
void sweep_empty_assistant_messages(SQLite::Database& c, const std::vector<std::string>& ids) {
  // A cached prepared statement that is reset and rebound for each id. A message with even one
  // part is kept.
  auto kept = storage::kept_statement(c,
                                      "DELETE FROM message WHERE id = ? AND NOT EXISTS "
                                      "(SELECT 1 FROM part WHERE part.message_id = message.id)");
  SQLite::Statement& q = *kept;
  for (const auto& id : ids) {
    q.reset();
    q.bind(1, id);
    q.exec();
  }
}

// The generation's cost and token totals on the newest of `ids` that still exists.
void store_generation_totals(SQLite::Database& c, const std::vector<std::string>& ids, double cost,
                             const json& tokens, const json& accumulated) {
  // Goes newest-first, because ids are appended as steps are created, and stops at the first
  // message still present. In wrap_up the sweep runs first, so a message swept for having no parts
  // is skipped and the totals land on the newest one that remains.
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
    auto kept_q = storage::kept_statement(c, "SELECT data FROM message WHERE id = ?");
    SQLite::Statement& q = *kept_q;
    q.bind(1, *it);
    if (!q.executeStep()) continue;
    json data = json_text::parse_or_discard(q.getColumn(0).getString());
    // Unparseable or non-object data starts over as an empty object, so the three keys can always
    // be set.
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

}  // namespace

// "total" is written only on request: wrap_up includes it for the last step's snapshot and leaves
// it out of the accumulated sums.
json TokenCounts::to_json(bool with_total) const {
  json j = {{"input", input}, {"output", output}, {"reasoning", reasoning},
            {"cache_read", cache_read}, {"cache_write", cache_write}};
  if (with_total) j["total"] = total;
  return j;
}

// Only SQLite's extended foreign-key code counts. The callers treat it as the session having been
// deleted during the generation.
bool is_foreign_key_failure(const std::exception& e) {
  if (auto* se = dynamic_cast<const SQLite::Exception*>(&e))
    return se->getExtendedErrorCode() == SQLITE_CONSTRAINT_FOREIGNKEY;
  return false;
}

// The token must have exactly three dot-separated segments. The middle one is base64url-decoded
// and parsed as a JSON object, and any malformed step returns false, meaning not expired. Expiry
// counts 60 seconds early: with exp = now + 30 it is already expired, with exp = now + 120 it is
// not. A missing exp stays 0, which reads as expired.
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

SessionPrompt::SessionPrompt(std::shared_ptr<GenerationJob> job_, PromptRequest request_,
                             GenerationServices services_, bool skip)
    : job(std::move(job_)),
      request(std::move(request_)),
      services(std::move(services_)),
      skip_user_message(skip) {}

const std::string& SessionPrompt::session_id() const { return job->session_id(); }

// A throw from setup or loop skips wrap_up. run_generation then reports it.
asio::awaitable<void> SessionPrompt::run() {
  co_await setup();
  co_await loop();
  co_await wrap_up();
}

// Rebuilds both from the current fields, merging in a fixed order: global defaults, agent,
// presets, session.
void SessionPrompt::rebuild_permissions_and_prompt() {
  merged_permissions =
      merge_rulesets(GLOBAL_DEFAULTS, agent->permissions, preset_permissions, session_permissions);
  SystemPromptInputs in;
  in.directory = directory;
  in.workspace = workspace;
  in.fts_status = fts_status;
  system_prompt = build_system_prompt(*agent, in);
}

// Works on a copy of the ids and makes at most two attempts. The first failure logs a warning and
// retries; the second logs an error and returns without throwing.
asio::awaitable<void> SessionPrompt::delete_empty_assistant_messages() {
  auto ids = created_assistant_ids;
  if (ids.empty()) co_return;
  auto sweep = [&](SQLite::Database& c) { sweep_empty_assistant_messages(c, ids); };
  for (int round = 0; round < 2; ++round) {
    try {
      co_await services.db->transaction(sweep);
      co_return;
    } catch (const std::exception& e) {
      if (round == 0)
        logger()->warn("Retrying empty assistant cleanup for session {}", session_id());
      else
        logger()->error("Failed to clean empty assistant messages for session {} after retry: {}",
                        session_id(), e.what());
    }
  }
}

// The message and its one text part go in a single transaction, so the note never appears without
// its text.
asio::awaitable<void> SessionPrompt::store_note(const std::string& text) {
  std::string sid = session_id();
  json doc = {{"role", "user"}, {"agent", agent->name}, {"system", true}};
  co_await services.db->transaction([&](SQLite::Database& c) {
    auto m = conversation::create_message(c, sid, doc);
    conversation::create_part(c, m.id, sid, {{"type", "text"}, {"text", text}});
  });
}

// The writes are moved out and cleared before the commit, so they run at most once even when the
// commit throws. step-finish is published only after the commit returns.
asio::awaitable<void> SessionPrompt::flush_step_end() {
  if (!step_end_writes) co_return;
  auto writes = std::move(step_end_writes);
  step_end_writes = nullptr;
  co_await services.db->transaction(writes);
  job->publish("step-finish", std::move(step_end_event));
}

// Where a step begins in the store: the history, then the step's assistant message with its
// step-start part, in one commit (the message shows with its first part). The history is read
// before the message, so it does not hold it.
struct StepStart {
  // Read before the message is created.
  conversation::SharedRequest history;
  // Filled only when start_step_rows is asked to read them, which is the first step.
  std::vector<json> artifacts;
  std::string message_id;
  std::string part_id;  // the step-start part
};

namespace {

// The step number is stored on the step-start part. Deleting that part leaves the message with no
// part, and the empty-message sweep then removes it.
StepStart start_step_rows(SQLite::Database& c, const std::string& sid, const json& doc, int step,
                          bool read_artifacts) {
  StepStart out;
  out.history = conversation::get_request_history_for_llm(c, sid);
  if (read_artifacts) out.artifacts = conversation::get_artifact_states(c, sid);
  out.message_id = conversation::create_message(c, sid, doc).id;
  out.part_id = conversation::create_part(c, out.message_id, sid, {{"type", "step-start"}, {"step", step}}).id;
  return out;
}

// The conversation as the set-up reads it, and the prompt's rows it writes.
struct PromptRows {
  bool created = false;
  json permission;
  std::string directory = ".";
};

// The stored session's permission and directory are always read. With skip_user_message nothing is
// written, even when no session exists. Otherwise a missing session is created with the request's
// workspace or ".", and created marks it so the wrap-up titles it. The user message gets its text
// part, plus file parts when attachments is a non-empty array.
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
  // Null settings or any empty proxy field means no refresh.
  return s && !s->proxy_url.empty() && !s->proxy_refresh_token.empty() && !s->proxy_token.empty() &&
         proxy_token_expired(s->proxy_token);
}

}  // namespace

// Needs provider, so it is valid only after setup's step 3 has resolved it.
json SessionPrompt::assistant_message_doc() const {
  return {{"role", "assistant"},
          {"agent", agent->name},
          {"model_id", model_id},
          {"provider_id", provider->id()}};
}

asio::awaitable<void> SessionPrompt::setup() {
  // 1. Agent.
  agent = services.agent_registry ? services.agent_registry->get(request.agent) : nullptr;
  if (!agent && services.agent_registry) agent = services.agent_registry->default_agent();
  if (!agent) throw std::runtime_error("No agent available");

  // 2. Model id.
  auto& registry = *services.provider_registry;
  // Precedence: the request's model, then the agent's, then the first model whose is_free() is
  // true, then the first listed model.
  if (request.model && !request.model->empty()) {
    model_id = *request.model;
  } else if (agent->model && !agent->model->model_id.empty()) {
    model_id = agent->model->model_id;
  } else {
    auto all = registry.all_models();
    auto free = std::find_if(all.begin(), all.end(), [](const ModelInfo& m) { return m.is_free(); });
    if (free != all.end()) model_id = free->id;
    else if (!all.empty()) model_id = all.front().id;
  }

  // 3. Resolve, with one refresh of the model lists.
  auto resolved = model_id.empty() ? std::nullopt : registry.resolve_model(model_id);
  // An empty id or an unknown model causes one refresh of the model lists. Refresh errors are
  // ignored, since the second resolve decides whether the set-up goes on.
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
  provider = resolved->provider;
  model_info = resolved->model;

  // 4. Conversation and prompt; 5. the directory as stored, from the same read of the session.
  // When nothing that touches the store runs between the set-up and the first step (no index
  // pass over a workspace, no token refresh), the first step's rows go in the same commit,
  // which then goes on while the set-up ends and the model request starts, as a step's does.
  const std::string sid = session_id();
  first_user_text = request.text;
  {
    const bool skip = skip_user_message;
    const std::string agent_name = agent->name;
    // When a refresh is due it must run before the first step, in loop, so the step's rows cannot
    // join the set-up's commit.
    const bool may_start_step = !proxy_refresh_due(services.settings);
    const bool indexes = services.index_manager != nullptr;
    const json step_doc = assistant_message_doc();
    struct Setup {
      PromptRows rows;
      std::shared_ptr<StepStart> first_step;
    };
    // Set inside the transaction once the step's rows are made. The fallback reads it to learn
    // whether the failed commit held them.
    auto shared_commit = std::make_shared<bool>(false);  // the step's rows are in it
    auto setup_rows = [&](SQLite::Database& c) {
      Setup out;
      out.rows = store_prompt_rows(c, sid, request, agent_name, skip);
      // The workspace as step 7 finds it.
      const auto& dir = out.rows.directory;
      // Repeats steps 7 and 8's test: an index pass happens when an index manager exists and the
      // workspace is either a stored directory other than "." or the request's workspace. With a
      // stored "." and no request workspace there is no pass, so the step's rows may join.
      const bool index_pass = indexes && ((!dir.empty() && dir != ".") || request.workspace);
      if (may_start_step && !index_pass) {
        // A failure of the step's rows leaves the prompt's: the loop then begins the step alone.
        c.exec("SAVEPOINT first_step");
        try {
          out.first_step = std::make_shared<StepStart>(start_step_rows(c, sid, step_doc, 1, true));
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
    std::function<void(SQLite::Database&)> prompt_alone = [shared_commit, sid, req = request,
                                                           agent_name, skip](SQLite::Database& c) {
      if (*shared_commit) store_prompt_rows(c, sid, req, agent_name, skip);
    };
    // The fallback captures copies only, so it depends on none of this block's locals.
    auto starting = services.db->transaction_committing(setup_rows, prompt_alone);
    auto begun = co_await std::move(starting);
    Setup result = std::move(begun.first);
    // A stored first step keeps its commit pending in step_commit while the set-up finishes.
    // Without one, the commit is awaited here before anything else reads the store.
    if (result.first_step) {
      first_step_ = std::move(result.first_step);
      step_commit = std::move(begun.second);
      created_assistant_ids.push_back(first_step_->message_id);
    } else {
      auto committed = begun.second.wait();
      co_await std::move(committed);
    }
    // True only when this call created the session.
    is_first_turn = result.rows.created;
    session_permission_data = std::move(result.rows.permission);
    directory = std::move(result.rows.directory);
  }

  // 6. Skills: offered only while the skill tool is there to load them.
  if (services.skills && services.tool_registry && services.tool_registry->get("skill"))
    skill_names = services.skills->skill_names();

  // 7. Workspace.
  if (!directory.empty() && directory != ".") workspace = directory;
  else workspace = request.workspace;

  // 8. Full-text index of the workspace; attachments from elsewhere become searchable too.
  if (services.index_manager && workspace) {
    auto manager = services.index_manager;
    try {
      co_await manager->ensure_index(*workspace, sid);
      fts_status = manager->index_status(sid);
      std::error_code ec;
      // If the root cannot be resolved (ec set), the within-workspace test is skipped and every
      // existing attachment is ingested.
      auto root = std::filesystem::weakly_canonical(*workspace, ec);
      for (const auto& a : request.attachments.is_array() ? request.attachments : json::array()) {
        if (!a.is_object() || !a.contains("path") || !a["path"].is_string()) continue;
        std::string path = a["path"].get<std::string>();
        std::error_code pec;
        if (path.empty() || !std::filesystem::exists(path, pec)) continue;
        auto real = std::filesystem::canonical(path, pec);
        if (pec) continue;
        // Files inside the workspace are left to ensure_index.
        if (!ec && lies_within(real, root)) continue;
        // One file's failed ingest is logged and the rest still go in.
        try {
          co_await manager->ingest_file(*workspace, real.string());
        } catch (const std::exception& e) {
          logger()->warn("FTS: ingest of {} failed: {}", path, e.what());
        }
      }
    } catch (const boost::system::system_error& e) {
      // Cancellation propagates. Any other failure drops fts_status, so the system prompt is built
      // without index status.
      if (e.code() == boost::asio::error::operation_aborted) throw;
      logger()->warn("FTS: setup failed for session {}: {}", sid, e.what());
      fts_status.reset();
    } catch (const std::exception& e) {
      logger()->warn("FTS: setup failed for session {}: {}", sid, e.what());
      fts_status.reset();
    }
  }

  // 9. System prompt.
  SystemPromptInputs in;
  in.directory = directory;
  in.skill_names = skill_names;
  in.workspace = workspace;
  in.fts_status = fts_status;
  system_prompt = build_system_prompt(*agent, in);

  // 10. Permissions.
  session_permissions = parse_session_permissions(session_permission_data);
  preset_permissions = presets_to_ruleset(request.permission_presets);
  if (request.inherited_rules) preset_permissions = merge_rulesets(*request.inherited_rules, preset_permissions);
  job->subtask_rules = std::make_shared<const Ruleset>(merge_rulesets(preset_permissions, session_permissions));
  merged_permissions =
      merge_rulesets(GLOBAL_DEFAULTS, agent->permissions, preset_permissions, session_permissions);
  // 11. The artifact cache comes with the first step's history (loop).
}

namespace {

// Setup step 11: the artifact cache from the stored artifact parts (read with the first step's
// history).
void fill_artifact_cache(ArtifactCache& cache, const std::vector<json>& artifacts) {
  // Each field is taken from metadata first, then input. States are applied in order, so a later
  // state of the same identifier replaces an earlier one. Missing type, title and language become
  // "code", "Untitled" and "".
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

}  // namespace

asio::awaitable<void> SessionPrompt::loop() {
  const auto& abort = job->abort_event;
  const std::string sid = session_id();
  bool artifacts_read = false;
  for (;;) {
    // Checked before every step. A first step stored by setup but never run waits for its commit,
    // rethrowing that commit's failure, and then loses its step-start part. Its now-empty message
    // is removed by the wrap-up's sweep, since its id is in created_assistant_ids.
    if (abort->is_set()) {
      // A first step stored with the set-up and never run leaves no message behind.
      if (first_step_) {
        auto unused = std::move(first_step_);
        auto settled = step_commit.outcome();
        std::exception_ptr failed = co_await std::move(settled);
        if (failed) std::rethrow_exception(failed);
        co_await services.db->transaction(
            [&](SQLite::Database& c) { conversation::delete_part(c, unused->part_id); });
      }
      break;
    }
    ++step;
    // With a cap of N, steps 1 to N run as usual, step N + 1 runs once after a note asking for a
    // final summary, and step N + 2 ends the loop.
    if (step > kHardMaxSteps) {
      if (step == kHardMaxSteps + 1) {
        logger()->warn("Step cap of {} reached for session {}, asking for a final summary",
                       kHardMaxSteps, sid);
        co_await store_note(kStepCapNote);
      } else {
        break;
      }
    }
    job->publish("step-start", ojson{{"step", step}, {"session_id", sid}});

    StepStart start;
    if (first_step_) {
      start = std::move(*first_step_);
      first_step_.reset();
    } else {
      // Only reached before a step 1 that setup did not store, which is the case whenever a
      // refresh is due. A failed refresh is logged and the step still runs.
      if (step == 1 && proxy_refresh_due(services.settings)) {
        try {
          co_await refresh_proxy_token(services.settings, services.provider_registry);
        } catch (const std::exception& e) {
          logger()->warn("Proxy token refresh before the first step failed: {}", e.what());
        }
      }
      // The model request starts while the step's commit syncs (step_commit).
      const json doc = assistant_message_doc();
      // The artifact states are read once, with the first step's history.
      const bool read_artifacts = !artifacts_read;
      const int n = step;
      auto begun = co_await services.db->transaction_committing(
          [&](SQLite::Database& c) { return start_step_rows(c, sid, doc, n, read_artifacts); });
      start = std::move(begun.first);
      step_commit = std::move(begun.second);
      created_assistant_ids.push_back(start.message_id);
    }
    if (!artifacts_read) {
      artifacts_read = true;
      fill_artifact_cache(*job->artifact_cache, start.artifacts);
    }
    // The newest step's message. wrap_up checks it to tell whether any step ran.
    assistant_msg_id = std::move(start.message_id);
    std::optional<long long> max_ctx;
    if (model_info) max_ctx = model_info->capabilities.max_context;
    // The history is fitted to the model's context size when that size is known.
    conversation::SharedRequest history = fit_request_messages(std::move(start.history), sid, max_ctx);

    SessionProcessor processor(*this, std::move(history), assistant_msg_id);
    std::string result = co_await processor.process();

    total_cost += processor.step_cost;
    finish_reason = processor.finish_reason;
    // Sums add each step's counts, while the snapshot holds only the latest step's.
    if (processor.has_usage) {
      const auto& u = processor.usage_data;
      total_tokens_accumulated.input += count_of(u, "input");
      total_tokens_accumulated.output += count_of(u, "output");
      total_tokens_accumulated.reasoning += count_of(u, "reasoning");
      total_tokens_accumulated.cache_read += count_of(u, "cache_read");
      total_tokens_accumulated.cache_write += count_of(u, "cache_write");
      latest_tokens_snapshot = {count_of(u, "input"),      count_of(u, "output"),
                                count_of(u, "reasoning"),  count_of(u, "cache_read"),
                                count_of(u, "cache_write"), count_of(u, "total")};
    }

    // Only a generation that ends here keeps the step's end for the wrap-up's commit.
    if (result != "stop") co_await flush_step_end();
    if (result == "compact") {
      co_await run_compaction(sid, job, services.db, services.provider_registry,
                              services.agent_registry, model_id);
      continue;
    }
    if (result == "stop") {
      // A reply cut off by the token limit gets another step with no note.
      if (finish_reason == "length") {
        co_await flush_step_end();
        continue;
      }
      // Asked only on step 1, so a first turn with three or more attachments is nudged at most
      // once.
      if (step == 1 && request.attachments.is_array() && request.attachments.size() >= 3 &&
          !abort->is_set()) {
        co_await flush_step_end();
        co_await store_note(kFirstTurnNudge);
        continue;
      }
      std::vector<const json*> open;
      for (const auto& t : current_todos) {
        auto s = t.is_object() ? t.value("status", "") : "";
        if (s == "pending" || s == "in_progress") open.push_back(&t);
      }
      if (!open.empty() && continuation_attempts < kMaxContinuationAttempts) {
        ++continuation_attempts;
        std::string names;
        for (std::size_t i = 0; i < open.size() && i < 5; ++i) {
          if (i) names += ", ";
          const json& t = *open[i];
          names += t.contains("content") && t["content"].is_string() ? t["content"].get<std::string>() : "unnamed";
        }
        co_await flush_step_end();
        co_await store_note("[System: You have " + std::to_string(open.size()) +
                            " incomplete todo(s): " + names +
                            ". Continue working on them. Call the todo tool to update status, then "
                            "use tools to complete each task.]");
        continue;
      }
      break;
    }
    // "continue"
  }
}

asio::awaitable<void> SessionPrompt::wrap_up() {
  const std::string sid = session_id();
  // Totals are stored only when a step ran and there is some cost or some token count.
  const bool totals = !assistant_msg_id.empty() && (total_cost > 0 || total_tokens_accumulated.any());
  auto ids = created_assistant_ids;
  double cost = total_cost;
  json tokens = latest_tokens_snapshot.to_json(true);
  json accumulated = total_tokens_accumulated.to_json(false);
  // The last step's end, the clean-up and the totals in one commit; should that fail, each is
  // done alone as below.
  bool stored = false;
  // The sweep comes before the totals, so the totals skip messages the sweep just removed.
  if (totals || step_end_writes) {
    try {
      co_await services.db->transaction([&](SQLite::Database& c) {
        if (step_end_writes) step_end_writes(c);
        sweep_empty_assistant_messages(c, ids);
        if (totals) store_generation_totals(c, ids, cost, tokens, accumulated);
      });
      stored = true;
    } catch (const std::exception& e) {
      // A deleted conversation fails here too and ends silently below.
      if (!is_foreign_key_failure(e))
        logger()->warn("Wrap-up commit failed for session {}, storing its parts one by one: {}", sid, e.what());
    }
  }
  // step-finish is published only once its writes are committed.
  if (stored && step_end_writes) {
    step_end_writes = nullptr;
    job->publish("step-finish", std::move(step_end_event));
  }

  // This also runs when nothing needed the joint commit, so the sweep always happens. It runs here
  // with its own retry.
  if (!stored) {
    co_await flush_step_end();
    co_await delete_empty_assistant_messages();
  }
  if (totals && !stored) {
    try {
      co_await services.db->transaction(
          [&](SQLite::Database& c) { store_generation_totals(c, ids, cost, tokens, accumulated); });
    } catch (const std::exception& e) {
      // A deleted session ends the generation from here and is handled in run_generation.
      if (is_foreign_key_failure(e)) throw;
      logger()->warn("Failed to persist cost/tokens on message {}: {}", assistant_msg_id, e.what());
    }
  }

  job->publish("done", ojson{{"session_id", sid},
                             {"finish_reason", job->abort_event->is_set() ? std::string("aborted") : finish_reason},
                             {"total_cost", total_cost}});

  if (is_first_turn) {
    auto title = co_await auto_title_session(sid, first_user_text, services.db, services.provider_registry,
                                             services.agent_registry, model_id);
    if (!title) {
      // The fallback title is the first 60 code points of the trimmed prompt. An all-blank prompt
      // leaves the session untitled.
      auto fallback = first_chars(text::trim(first_user_text), 60);
      if (!fallback.empty()) {
        try {
          co_await services.db->transaction(
              [&](SQLite::Database& c) { conversation::update_session_title(c, sid, fallback); });
        } catch (const std::exception& e) {
          logger()->warn("Failed to persist fallback title for {}: {}", sid, e.what());
        }
      }
    }
  }
}

asio::awaitable<void> run_generation(std::shared_ptr<GenerationJob> job, PromptRequest request,
                                     GenerationServices services, bool skip_user_message) {
  // Completes the job on every exit from the coroutine, including the rethrown cancellation below.
  struct Completer {
    std::shared_ptr<GenerationJob> job;
    ~Completer() { job->complete(); }
  } completer{job};
  // Copied before services is moved into SessionPrompt, so the memory release can still reach the
  // database.
  const std::shared_ptr<storage::Database> db = services.db;
  try {
    SessionPrompt prompt(job, std::move(request), std::move(services), skip_user_message);
    co_await prompt.run();
  } catch (const boost::system::system_error& e) {
    // Cancellation is rethrown untouched. Other system errors are reported to the stream as
    // agent-error.
    if (e.code() == boost::asio::error::operation_aborted) throw;
    logger()->error("Generation {} failed: {}", job->stream_id(), e.what());
    job->publish("agent-error", ojson{{"error_message", e.what()}});
  } catch (const std::exception& e) {
    // A foreign-key failure means the session was removed, so it is logged at info level and no
    // agent-error is sent.
    if (is_foreign_key_failure(e)) {
      logger()->info("Session {} deleted during generation, stopping stream {}", job->session_id(),
                     job->stream_id());
    } else {
      logger()->error("Generation {} failed: {}", job->stream_id(), e.what());
      job->publish("agent-error", ojson{{"error_message", e.what()}});
    }
  }
  // The stream ends first; then what the generation freed (its history, its stream buffers, the
  // pages its reads left in the connections' caches) goes back to the system.
  job->complete();
  // Runs only after complete(), through run_blocking, and releases the database connections'
  // memory when a database was set.
  co_await run_blocking([&] {
    memory::release_free_memory([&] {
      if (db) storage::release_connection_memory(*db);
    });
  });
}

}  // namespace velmora::generation
