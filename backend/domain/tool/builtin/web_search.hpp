// web_search: the hosted proxy's search call when signed in, else the public search page.
#pragma once
#include "domain/tool/tool.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {
struct Settings;

class WebSearchTool : public ToolDefinition {
 public:
  // Read at each call: signing in or out takes effect on the next one.
  explicit WebSearchTool(std::shared_ptr<Settings> settings) : settings_(std::move(settings)) {}
  std::string id() const override { return "web_search"; }
  std::string description() const override;
  nlohmann::json parameters_schema() const override;
  bool fixed_spec() const override { return true; }
  asio::awaitable<ToolResult> execute(nlohmann::json args, const ToolContext& ctx) override;

 private:
  std::shared_ptr<Settings> settings_;
};

struct SearchHit {
  std::string url;
  std::string title;
  std::string snippet;
};

// The results of the public search page, at most `max_results`, addresses unwrapped.
std::vector<SearchHit> parse_search_page(std::string_view html, std::size_t max_results);

}  // namespace velmora
