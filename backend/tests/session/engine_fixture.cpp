/*
 * Gives each test its own conversation store in a temporary directory and fills the scripted model
 * service with two models. It registers an OpenRouter provider aimed at that service and loads the
 * model index before any test code runs. Each helper writes its session, message or parts inside
 * one transaction and returns the new id. run drives a coroutine to its end on a loop of its own
 * and rethrows its failure in the caller.
 */
#include "session/engine_fixture.hpp"

#include "app/provider/openrouter.hpp"
#include "app/session/store.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <random>

namespace velmora::test {
using nlohmann::json;

EngineFixture::EngineFixture() {
  std::random_device rd;
  // Two random numbers in the name keep fixtures that run at the same time from sharing a
  // directory.
  dir = std::filesystem::temp_directory_path() /
        ("velmora_engine_" + std::to_string(rd()) + "_" + std::to_string(rd()));
  std::filesystem::create_directories(dir);
  db = storage::Database::open_path(dir / "velmora.db");
  db->create_all();
  models.set_models(
      json::array({fixtures::model_entry(model_id, "Test Model", "0", "0", true, 128000),
                   fixtures::model_entry("test/other", "Other Model", "0", "0", true, 8192)}));
  OpenRouterProvider::Options options;
  options.base_url = models.url("/api/v1");
  providers->register_provider(std::make_shared<OpenRouterProvider>("sk-test", options));
  // The registry only knows the models listed above after this refresh reads them from the
  // service.
  run(providers->refresh_models());
}

EngineFixture::~EngineFixture() {
  // The database is disposed before its directory is removed. The error_code form of remove_all
  // keeps a failed removal from throwing out of the destructor.
  db->dispose();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

void EngineFixture::run(boost::asio::awaitable<void> task) {
  boost::asio::io_context io;
  std::exception_ptr failure;
  // The completion handler only records the exception, because throwing inside io.run() would skip
  // the rethrow below.
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

void EngineFixture::clear_models() {
  models.set_models(json::array());
  run(providers->refresh_models());
}

std::string EngineFixture::new_session() {
  return db->transaction_sync([](SQLite::Database& c) { return session::create_session(c).id; });
}

std::string EngineFixture::add_user(const std::string& sid, const std::string& text) {
  return db->transaction_sync([&](SQLite::Database& c) {
    auto m = session::create_message(c, sid, {{"role", "user"}, {"agent", "build"}});
    session::create_part(c, m.id, sid, {{"type", "text"}, {"text", text}});
    return m.id;
  });
}

std::string EngineFixture::add_assistant_text(const std::string& sid, const std::string& text) {
  return db->transaction_sync([&](SQLite::Database& c) {
    auto m = session::create_message(c, sid,
                                     {{"role", "assistant"},
                                      {"agent", "build"},
                                      {"model_id", model_id},
                                      {"provider_id", "openrouter"}});
    // The text part follows a step-start part numbered 1, as an assistant step in the store
    // begins.
    session::create_part(c, m.id, sid, {{"type", "step-start"}, {"step", 1}});
    session::create_part(c, m.id, sid, {{"type", "text"}, {"text", text}});
    return m.id;
  });
}

namespace {
json tool_part(const std::string& tool, const std::string& output, bool compacted, int n) {
  json state = {{"status", "completed"},
                {"input", {{"file_path", "f" + std::to_string(n) + ".txt"}}},
                {"output", output},
                {"title", nullptr},
                {"metadata", json::object()}};
  // The "auto" mark makes the part read as already pruned.
  if (compacted) state["time_compacted"] = "auto";
  return {
      {"type", "tool"}, {"tool", tool}, {"call_id", "call_" + std::to_string(n)}, {"state", state}};
}
// Shared by every fixture and never reset here, so call ids keep rising across tests. The first
// tool part gets call_1 and f1.txt, the next call_2 and f2.txt.
int next_call = 0;
}  // namespace

std::string EngineFixture::add_tool_step(const std::string& sid, const std::string& tool,
                                         const std::string& output, bool compacted) {
  return db->transaction_sync([&](SQLite::Database& c) {
    auto m = session::create_message(c, sid,
                                     {{"role", "assistant"},
                                      {"agent", "build"},
                                      {"model_id", model_id},
                                      {"provider_id", "openrouter"}});
    session::create_part(c, m.id, sid, tool_part(tool, output, compacted, ++next_call));
    return m.id;
  });
}

std::string EngineFixture::add_tool_steps(const std::string& sid,
                                          const std::vector<std::string>& outputs) {
  return db->transaction_sync([&](SQLite::Database& c) {
    auto m = session::create_message(c, sid,
                                     {{"role", "assistant"},
                                      {"agent", "build"},
                                      {"model_id", model_id},
                                      {"provider_id", "openrouter"}});
    // Each output becomes its own part with its own call id and file path, all under one message.
    for (const auto& output : outputs)
      session::create_part(c, m.id, sid, tool_part("read", output, false, ++next_call));
    return m.id;
  });
}

}  // namespace velmora::test
