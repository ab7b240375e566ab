// A conversation store on a temporary SQLite file, the built-in agents and a provider registry
// whose one provider talks to the scripted model service.
#pragma once
#include "app/agent/agent.hpp"
#include "app/provider/registry.hpp"
#include "app/storage/database.hpp"
#include "fixtures/model_service.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace velmora::test {

class EngineFixture {
 public:
  EngineFixture();
  ~EngineFixture();

  std::filesystem::path dir;
  std::shared_ptr<storage::Database> db;
  fixtures::ModelService models;
  std::shared_ptr<ProviderRegistry> providers = std::make_shared<ProviderRegistry>();
  std::shared_ptr<AgentRegistry> agents = std::make_shared<AgentRegistry>();
  std::string model_id = "test/model";

  // Runs a coroutine on a loop of its own to its end; its failure is rethrown.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    std::exception_ptr failure;
    std::optional<T> result;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
      failure = e;
      if (!e) result.emplace(std::move(value));
    });
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }
  void run(boost::asio::awaitable<void> task);

  // The index becomes empty (the service lists no model).
  void clear_models();

  std::string new_session();
  std::string add_user(const std::string& session_id, const std::string& text);
  std::string add_assistant_text(const std::string& session_id, const std::string& text);
  // An assistant step with one completed tool part (already pruned when `compacted`).
  std::string add_tool_step(const std::string& session_id, const std::string& tool,
                            const std::string& output, bool compacted = false);
  // An assistant step with several completed tool parts of the tool "read".
  std::string add_tool_steps(const std::string& session_id,
                             const std::vector<std::string>& outputs);
};

}  // namespace velmora::test
