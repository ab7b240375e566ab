// artifact keeps the documents, pages, components and diagrams of the preview panel in the
// generation's artifact cache; the result's metadata carries the whole content, so the stored
// tool part is the durable record.
#pragma once
#include "domain/tool/tool.hpp"

#include <cstddef>

namespace velmora {

class ArtifactTool : public ToolDefinition {
 public:
  // Larger contents are refused: they would travel whole in every event and stored part.
  static constexpr std::size_t kMaxContentBytes = 10 * 1024 * 1024;

  std::string id() const override { return "artifact"; }
  std::string description() const override;
  nlohmann::json parameters_schema() const override;
  bool fixed_spec() const override { return true; }
  asio::awaitable<ToolResult> execute(nlohmann::json args, const ToolContext& ctx) override;
};

}  // namespace velmora
