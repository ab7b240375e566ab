// One MCP session over a transport: JSON-RPC 2.0 requests matched to their answers by id, the
// initialise handshake with protocol-version negotiation, the tool list (all pages) and tool
// calls. Internal to the MCP module.
#pragma once
#include "domain/mcp/transport.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <unordered_map>

namespace velmora::mcp {

// The versions this client speaks, newest first; the first is the one it asks for.
const std::vector<std::string>& supported_protocol_versions();

struct SessionLimits {
  std::size_t max_tools = 1000;
  std::size_t max_pages = 100;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(asio::any_io_executor ex, std::shared_ptr<Transport> transport, std::string server_name,
          SessionLimits limits = {});
  ~Session();

  // Opens the transport, then initialize / notifications/initialized. Throws with the reason.
  asio::awaitable<void> initialize(Clock::time_point deadline);
  // tools/list, following nextCursor. Throws with the reason.
  asio::awaitable<std::vector<nlohmann::json>> list_tools(Clock::time_point deadline);
  // tools/call; the result object ({content, isError}). Throws with the reason.
  asio::awaitable<nlohmann::json> call_tool(const std::string& name, const nlohmann::json& arguments,
                                            std::chrono::milliseconds limit);
  asio::awaitable<void> close();

  const std::string& protocol_version() const { return protocol_version_; }
  bool is_closed() const { return closed_.has_value(); }

 private:
  struct Pending;
  asio::awaitable<nlohmann::json> request(const std::string& method, nlohmann::json params,
                                          Clock::time_point deadline);
  void notify(const std::string& method, nlohmann::json params);
  void on_message(const nlohmann::json& message);
  void on_closed(const std::string& reason);
  void post(nlohmann::json message, std::optional<long long> request_id);
  void settle(long long id, std::optional<nlohmann::json> result, std::optional<std::string> error);

  asio::any_io_executor ex_;
  std::shared_ptr<Transport> transport_;
  std::string server_name_;
  SessionLimits limits_;
  std::string protocol_version_;
  long long next_id_ = 1;
  std::unordered_map<long long, std::shared_ptr<Pending>> pending_;
  std::optional<std::string> closed_;
};

}  // namespace velmora::mcp
