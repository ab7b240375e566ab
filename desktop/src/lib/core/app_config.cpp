/*
 * Builds the GeneratedContext from the two embedded JSON constants. The application settings fill
 * identity, windows, CSP and deep-link schemes, and the capability document fills the allowed
 * windows and command names. Parsing is strict: a missing required key or a bad version throws
 * rather than yielding a partial context.
 */
#include "lib/core/app_config.hpp"

#include <nlohmann/json.hpp>

#include <regex>
#include <stdexcept>

namespace velmora::desktop {

// Linear search by label; the first match wins and an unknown label gives null.
const WindowConfig* GeneratedContext::window(const std::string& label) const {
  for (auto& w : windows)
    if (w.label == label) return &w;
  return nullptr;
}

GeneratedContext parse_generated_context(const std::string& app_json,
                                         const std::string& capability_json) {
  auto app = nlohmann::json::parse(app_json);
  auto cap = nlohmann::json::parse(capability_json);
  GeneratedContext ctx;
  ctx.product_name = app.at("productName");
  ctx.version = app.at("version");
  // Accepts for example "1.2.3", "1.2.3-beta.1" or "1.2.3+build.5" but not "1.2"; leading zeros
  // are not rejected.
  static const std::regex kSemver(R"(^\d+\.\d+\.\d+(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?$)");
  if (!std::regex_match(ctx.version, kSemver))
    throw std::runtime_error("invalid version " + ctx.version);
  ctx.description = app.at("description");
  ctx.package_name = app.at("packageName");
  ctx.identifier = app.at("identifier");
  auto& a = app.at("app");
  ctx.scheme = a.at("scheme");
  for (auto& w : a.at("windows")) {
    WindowConfig c;
    c.label = w.at("label");
    c.url = w.at("url");
    // Optional window keys fall back to the same defaults as WindowConfig's member initializers.
    c.title = w.value("title", "");
    c.width = w.value("width", 800);
    c.height = w.value("height", 600);
    c.min_width = w.value("minWidth", 0);
    c.min_height = w.value("minHeight", 0);
    c.center = w.value("center", false);
    c.visible = w.value("visible", true);
    c.decorations = w.value("decorations", true);
    c.shadow = w.value("shadow", true);
    c.focus = w.value("focus", true);
    c.resizable = w.value("resizable", true);
    c.maximizable = w.value("maximizable", true);
    c.minimizable = w.value("minimizable", true);
    c.closable = w.value("closable", true);
    ctx.windows.push_back(c);
  }
  ctx.csp = a.at("security").at("csp");
  ctx.deep_link_schemes =
      app.at("plugins").at("deep-link").at("desktop").at("schemes").get<std::vector<std::string>>();
  ctx.capability.identifier = cap.at("identifier");
  for (auto& w : cap.at("windows")) ctx.capability.windows.insert(w.get<std::string>());
  // Each permissions entry maps a group to a command list, e.g. {"event": ["listen"]} becomes
  // "plugin:event|listen".
  for (auto& section : cap.at("permissions"))
    for (auto& [group, commands] : section.items())
      for (auto& c : commands)
        ctx.capability.commands.insert("plugin:" + group + "|" + c.get<std::string>());
  return ctx;
}

GeneratedContext build_generated_context() {
  return parse_generated_context(generated::kAppConfigJson, generated::kCapabilityJson);
}

}  // namespace velmora::desktop
