/*
 * Implements the artifact tool's three commands on a map from identifier to ArtifactEntry. execute
 * picks the job's cache from the context, or a map local to the call, reads command and
 * identifier, and dispatches to create, update or rewrite. create inserts or overwrites an entry.
 * update and rewrite need an existing entry, change its content, then let a non-empty title or
 * type from the arguments replace the stored ones. Every success returns metadata holding the full
 * content, and every refusal happens before the stored entry is touched, so a failed call leaves
 * the cache as it was.
 */
#include "domain/tool/builtin/artifact.hpp"

#include "domain/tool/artifact_cache.hpp"

#include <map>
#include <optional>

namespace velmora {
namespace {
using json = nlohmann::json;
using Cache = ArtifactCache;

// Returns none both when the key is missing and when its value is not a string, so a number or
// null argument counts as absent.
std::optional<std::string> text_arg(const json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Missing, non-string and empty values all come back as "", which is why callers test with empty()
// alone.
std::string non_empty(const json& args, const char* key) { return text_arg(args, key).value_or(""); }

// Characters of a UTF-8 text (continuation bytes are not counted).
std::size_t char_count(const std::string& s) {
  // Counts every byte that is not of the form 10xxxxxx, so each ASCII or lead byte counts once;
  // "é" (C3 A9) followed by "a" gives 2.
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// An empty language becomes JSON null rather than "", matching create, which reports null when no
// language argument was given.
json language_value(const std::string& language) { return language.empty() ? json() : json(language); }

std::string not_found(const std::string& identifier) {
  return "No artifact found with identifier '" + identifier + "'. Use 'create' command first.";
}

// The limit is inclusive and counted in bytes, not characters: content of exactly kMaxContentBytes
// bytes passes.
std::optional<std::string> too_large(const std::string& content) {
  if (content.size() <= ArtifactTool::kMaxContentBytes) return std::nullopt;
  return "Artifact content too large (" + std::to_string(content.size()) + " bytes, max " +
         std::to_string(ArtifactTool::kMaxContentBytes) + ").";
}

// Any existing entry under the same identifier is replaced whole, language included; an empty
// identifier is used as a key like any other.
ToolResult create(Cache& cache, const std::string& identifier, const json& args) {
  std::string type = non_empty(args, "type"), title = non_empty(args, "title"), content = non_empty(args, "content");
  if (type.empty() || title.empty() || content.empty())
    return ToolResult::fail("'create' requires 'type', 'title', and 'content' parameters.");
  if (auto e = too_large(content)) return ToolResult::fail(*e);
  // A language given as "" is stored as "" and, unlike in changed_metadata, reported as an empty
  // string rather than null.
  auto language = text_arg(args, "language");
  cache[identifier] = {content, type, title, language.value_or("")};
  json meta = {{"command", "create"},     {"type", type},
               {"title", title},          {"identifier", identifier},
               {"language", language ? json(*language) : json()}, {"content", content}};
  return ToolResult::ok("Artifact '" + title + "' created.", std::nullopt, std::move(meta));
}

// What update and rewrite report: the given title and type over the stored ones; a given
// language only when none is stored.
json changed_metadata(const char* command, const std::string& identifier, const ArtifactEntry& entry,
                      const json& args, const std::string& type) {
  // The stored language wins; the argument is only reported, never written into the entry, so a
  // later call without language reports none again.
  std::string language = entry.language;
  if (language.empty()) language = non_empty(args, "language");
  return {{"command", command},   {"type", type},
          {"title", entry.title}, {"identifier", identifier},
          {"language", language_value(language)}, {"content", entry.content}};
}

void apply_title_and_type(ArtifactEntry& entry, const json& args) {
  // Empty strings are ignored, so a call cannot clear a title or type; callers apply this only
  // after the content change succeeded.
  if (auto t = text_arg(args, "title"); t && !t->empty()) entry.title = *t;
  if (auto t = text_arg(args, "type"); t && !t->empty()) entry.type = *t;
}

// Only the first occurrence of old_str is replaced, even when the content holds several.
ToolResult update(Cache& cache, const std::string& identifier, const json& args) {
  std::string old_str = non_empty(args, "old_str");
  if (old_str.empty()) return ToolResult::fail("'update' requires 'old_str' parameter.");
  auto it = cache.find(identifier);
  if (it == cache.end()) return ToolResult::fail(not_found(identifier));
  auto& entry = it->second;
  // find gives the byte offset of the first match; content "abcabc" with old_str "bc" and new_str
  // "X" becomes "aXabc".
  auto at = entry.content.find(old_str);
  if (at == std::string::npos)
    return ToolResult::fail("old_str not found in artifact '" + identifier +
                            "'. The content may have changed. Current content length: " +
                            std::to_string(char_count(entry.content)) + " chars.");
  // Editing a copy keeps the entry unchanged if the result turns out too large.
  std::string next = entry.content;
  // A missing new_str becomes "", so update can delete text.
  next.replace(at, old_str.size(), non_empty(args, "new_str"));
  if (auto e = too_large(next)) return ToolResult::fail(*e);
  entry.content = std::move(next);
  apply_title_and_type(entry, args);
  // The reported count is the character length of old_str, not of new_str or of the net change.
  return ToolResult::ok("Artifact '" + identifier + "' updated (" + std::to_string(char_count(old_str)) +
                            " chars replaced).",
                        std::nullopt, changed_metadata("update", identifier, entry, args, entry.type));
}

// Unlike create, rewrite needs the entry to exist already and does not require title or type.
ToolResult rewrite(Cache& cache, const std::string& identifier, const json& args) {
  std::string content = non_empty(args, "content");
  if (content.empty()) return ToolResult::fail("'rewrite' requires 'content' parameter.");
  auto it = cache.find(identifier);
  if (it == cache.end()) return ToolResult::fail(not_found(identifier));
  // Checked after the lookup, so an unknown identifier is reported ahead of an oversized content.
  if (auto e = too_large(content)) return ToolResult::fail(*e);
  auto& entry = it->second;
  entry.content = std::move(content);
  apply_title_and_type(entry, args);
  return ToolResult::ok("Artifact '" + identifier + "' rewritten.", std::nullopt,
                        changed_metadata("rewrite", identifier, entry, args, entry.type));
}

}  // namespace

std::string ArtifactTool::description() const {
  return "Create and change artifacts shown in the visual preview panel beside the conversation.\n\n"
         "Commands:\n"
         "- create: a new artifact with its full content (needs type, title and content)\n"
         "- update: replace one exact string of an artifact (old_str with new_str)\n"
         "- rewrite: replace an artifact's whole content\n\n"
         "Use artifacts for interactive or visual content: React components, HTML pages, SVG "
         "graphics, code files, Markdown documents or Mermaid diagrams. Give each artifact a stable "
         "kebab-case identifier and reuse it for later updates and rewrites.";
}

json ArtifactTool::parameters_schema() const {
  return {{"type", "object"},
          {"properties",
           {{"command",
             {{"type", "string"}, {"enum", {"create", "update", "rewrite"}}, {"description", "The operation"}}},
            {"identifier",
             {{"type", "string"}, {"description", "Stable kebab-case identifier, reused across commands"}}},
            {"type",
             {{"type", "string"},
              {"enum", {"react", "html", "svg", "code", "markdown", "mermaid"}},
              {"description", "The artifact's kind (for create)"}}},
            {"title", {{"type", "string"}, {"description", "A short title (for create)"}}},
            {"content", {{"type", "string"}, {"description", "The full content (for create and rewrite)"}}},
            {"old_str", {{"type", "string"}, {"description", "The exact text to replace (for update)"}}},
            {"new_str", {{"type", "string"}, {"description", "Its replacement (for update)"}}},
            {"language", {{"type", "string"}, {"description", "Programming language of a code artifact"}}}}},
          {"required", {"command", "identifier"}}};
}

asio::awaitable<ToolResult> ArtifactTool::execute(json args, const ToolContext& ctx) {
  Cache own;  // a call without a job works on a map of its own
  // Without a cache from the context, a create is lost when the call returns, and update or
  // rewrite always report not found.
  Cache& cache = ctx.artifacts ? *ctx.artifacts : own;
  std::string command = non_empty(args, "command");
  std::string identifier = non_empty(args, "identifier");
  // Commands compare exactly and case-sensitively; a missing identifier is passed on as "".
  if (command == "create") co_return create(cache, identifier, args);
  if (command == "update") co_return update(cache, identifier, args);
  if (command == "rewrite") co_return rewrite(cache, identifier, args);
  co_return ToolResult::fail("Unknown command: '" + command + "'");
}

}  // namespace velmora
