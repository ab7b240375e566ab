/*
 * Builds the values of the provider contract. It turns any exception into a ProviderError and
 * builds stream chunks through named factories, so their type strings and data keys stay fixed. It
 * parses assembled tool-call arguments leniently and writes models, statuses and chunks as JSON.
 */
#include "domain/provider/provider.hpp"

#include "core/json/json_parse.hpp"

namespace velmora {

ProviderError provider_error_of(const std::exception& e) {
  // The checks run in this order. An existing ProviderError keeps its kind, status and headers; a
  // transport failure keeps its transport kind; anything else keeps only its text.
  if (const auto* p = dynamic_cast<const ProviderError*>(&e)) return *p;
  if (const auto* t = dynamic_cast<const net::TransportError*>(&e)) return ProviderError::from_transport(*t);
  return ProviderError(ProviderError::Kind::other, 0, {}, e.what());
}

// Deltas leave data null and carry their piece in text, which to_json later wraps as {"text"}.
StreamChunk StreamChunk::text_delta(std::string text) { return {"text-delta", nullptr, std::move(text)}; }
StreamChunk StreamChunk::reasoning_delta(std::string text) { return {"reasoning-delta", nullptr, std::move(text)}; }
StreamChunk StreamChunk::tool_call(std::string id, std::string name, nlohmann::ordered_json arguments) {
  return {"tool-call", {{"id", std::move(id)}, {"name", std::move(name)}, {"arguments", std::move(arguments)}}, {}};
}
StreamChunk StreamChunk::finish(std::string reason) { return {"finish", {{"reason", std::move(reason)}}, {}}; }
StreamChunk StreamChunk::error(std::string message, std::optional<std::string> code) {
  StreamChunk c{"error", {{"message", std::move(message)}}, {}};
  // The code key is added only when a code is given, so a chunk without one has just a message.
  if (code) c.data["code"] = *code;
  return c;
}

StreamChunk TokenUsage::to_chunk() const {
  return {"usage",
          {{"input", input},
           {"output", output},
           {"reasoning", reasoning},
           {"cache_read", cache_read},
           {"cache_write", cache_write},
           {"total", total}},
          {}};
}

nlohmann::ordered_json parse_tool_arguments(const std::string& text) {
  // Empty text means no arguments. A JSON array, a number or unparsable text is kept whole under
  // _raw: for example, "[1]" gives {"_raw": "[1]"}.
  if (text.empty()) return nlohmann::ordered_json::object();
  try {
    auto j = json_text::parse<nlohmann::ordered_json>(text);
    if (j.is_object()) return j;
  } catch (const std::exception&) {  // invalid or nested too deeply
  }
  return {{"_raw", text}};
}

void to_json(json& j, const ModelCapabilities& c) {
  j = {{"function_calling", c.function_calling},
       {"vision", c.vision},
       {"reasoning", c.reasoning},
       {"json_output", c.json_output},
       {"max_context", c.max_context},
       {"max_output", c.max_output ? json(*c.max_output) : json(nullptr)},
       {"prompt_caching", c.prompt_caching}};
}

void to_json(json& j, const ModelPricing& p) { j = {{"prompt", p.prompt}, {"completion", p.completion}}; }

// Metadata that is not an object (null, say) is written as {}, so the output always holds an
// object there.
void to_json(json& j, const ModelInfo& m) {
  j = {{"id", m.id},
       {"name", m.name},
       {"provider_id", m.provider_id},
       {"capabilities", m.capabilities},
       {"pricing", m.pricing},
       {"metadata", m.metadata.is_object() ? m.metadata : json::object()}};
}

void to_json(json& j, const ProviderStatus& s) {
  j = {{"status", s.status},
       {"model_count", s.model_count},
       {"error", s.error ? json(*s.error) : json(nullptr)}};
}

void to_json(json& j, const ApiKeyStatus& s) {
  j = {{"is_configured", s.is_configured},
       {"masked_key", s.masked_key ? json(*s.masked_key) : json(nullptr)},
       {"is_valid", s.is_valid ? json(*s.is_valid) : json(nullptr)}};
}

void to_json(json& j, const StreamChunk& c) {
  const bool delta = c.type == "text-delta" || c.type == "reasoning-delta";
  j = {{"type", c.type}, {"data", delta ? json{{"text", c.text}} : json(c.data)}};
}

}  // namespace velmora
