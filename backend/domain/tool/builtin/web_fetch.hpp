// web_fetch: one URL's text, HTML reduced to plain text.
#pragma once
#include "domain/tool/tool.hpp"

#include <optional>
#include <memory>
#include <string>

namespace velmora {
struct Settings;

class WebFetchTool : public ToolDefinition {
 public:
  // Read at each call: signing in or out takes effect on the next one.
  explicit WebFetchTool(std::shared_ptr<Settings> settings) : settings_(std::move(settings)) {}
  std::string id() const override { return "web_fetch"; }
  std::string description() const override;
  nlohmann::json parameters_schema() const override;
  bool fixed_spec() const override { return true; }
  asio::awaitable<ToolResult> execute(nlohmann::json args, const ToolContext& ctx) override;

 private:
  std::shared_ptr<Settings> settings_;
};

// Why a connection to `ip`:`port` is refused for fetched pages (link-local and cloud
// metadata addresses, the backend's own port on this machine), or none.
std::optional<std::string> refused_fetch_address(const std::string& ip, unsigned port,
                                                 unsigned own_port);

}  // namespace velmora
