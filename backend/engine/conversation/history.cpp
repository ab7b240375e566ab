#include "engine/conversation/history.hpp"
#include "common/utf8.hpp"

#include "core/log/log.hpp"
#include "engine/generation/request_fit.hpp"
#include "engine/streaming/sse_event.hpp"
#include "domain/tool/support/process_output.hpp"
#include "common/text.hpp"
#include "core/json/json_parse.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include "common/base64.hpp"

#include <fstream>
#include <iterator>
#include <set>
#include <unordered_map>
#include <vector>

namespace velmora::session {
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

std::string text_of(const ojson& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

std::string plain_value(const ojson& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

std::optional<std::string> read_bytes(const std::string& path) {
  if (path.empty()) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// Text read leniently, with CR LF and lone CR turned into LF.
std::optional<std::string> read_text(const std::string& path) {
  auto bytes = read_bytes(path);
  if (!bytes) return std::nullopt;
  std::string text = text::decode_utf8_lossy(*bytes);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Lines split at every line boundary (LF, VT, FF, FS, GS, RS, NEL, LS, PS); a final boundary
// adds no empty line.
std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> lines;
  std::string cur;
  bool open = false;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    if (c == '\n' || c == '\v' || c == '\f' || c == 0x1c || c == 0x1d || c == 0x1e)
      len = 1;
    else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85)
      len = 2;
    else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
             (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
              static_cast<unsigned char>(s[i + 2]) == 0xA9))
      len = 3;
    if (len) {
      lines.push_back(std::move(cur));
      cur.clear();
      open = false;
      i += len;
    } else {
      cur += s[i];
      open = true;
      ++i;
    }
  }
  if (open) lines.push_back(std::move(cur));
  return lines;
}

std::string first_lines(const std::vector<std::string>& lines, std::size_t n) {
  std::vector<std::string> head(lines.begin(), lines.begin() + std::min(n, lines.size()));
  return text::join(head, "\n");
}

// The lower-cased extension of a file name from its last dot; a leading dot alone is none.
std::string extension_of(const std::string& name) {
  auto slash = name.find_last_of('/');
  std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  auto dot = base.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == base.size()) return {};
  std::string ext = base.substr(dot);
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

bool starts_with(const std::string& s, const char* prefix) {
  return s.rfind(prefix, 0) == 0;
}

json text_block(std::string text) {
  return {{"type", "text"}, {"text", std::move(text)}};
}

json file_block(const ojson& part) {
  static const std::set<std::string> kImage = {".gif", ".jpg", ".jpeg", ".png", ".svg", ".webp"};
  static const std::set<std::string> kText = {
      ".bash", ".c",   ".cfg",  ".conf", ".cpp",  ".css",  ".csv",  ".env", ".gitignore", ".go",
      ".h",    ".hpp", ".html", ".ini",  ".java", ".js",   ".json", ".jsx", ".kt",        ".log",
      ".md",   ".php", ".py",   ".r",    ".rb",   ".rs",   ".scss", ".sh",  ".sql",       ".swift",
      ".toml", ".ts",  ".tsx",  ".txt",  ".xml",  ".yaml", ".yml"};
  const std::string name = text_of(part, "name");
  const std::string path = text_of(part, "path");
  const std::string mime = text_of(part, "mime_type");
  const std::string ext = extension_of(name);
  const std::string head = "\n<file name=\"" + name + "\" path=\"" + path + "\"";
  auto logger = log::get("session");

  if (kImage.count(ext) || starts_with(mime, "image/")) {
    if (auto bytes = read_bytes(path)) {
      std::string type = starts_with(mime, "image/") ? mime : "image/" + ext.substr(1);
      return {{"type", "image_url"},
              {"image_url", {{"url", "data:" + type + ";base64," + text::base64_encode(*bytes)}}}};
    }
    logger->warn("Failed to read image file: {}", path);
    return text_block(
        head + ">\n[Image file \u2014 could not read. Use the Read tool to view it.]\n</file>\n");
  }
  if (ext == ".csv" || ext == ".tsv") {
    if (auto text = read_text(path)) {
      auto lines = split_lines(*text);
      std::size_t total = lines.size();
      std::size_t shown = std::min<std::size_t>(total, 11);
      return text_block(head + " lines=\"" + std::to_string(total) + "\" showing=\"1-" +
                        std::to_string(shown) + "\">\n" + first_lines(lines, 11) +
                        "\n</file>\n[Data file with " + std::to_string(total) +
                        " rows. Use code_execute with `pd.read_csv(\"" + path +
                        "\")` to analyze the full dataset. Do NOT calculate from this preview.]\n");
    }
    return text_block(head + ">\n[Data file. Use code_execute with pd.read_csv(\"" + path +
                      "\") to analyze it.]\n</file>\n");
  }
  if (kText.count(ext) || starts_with(mime, "text/")) {
    if (auto text = read_text(path)) {
      auto lines = split_lines(*text);
      std::string n = std::to_string(lines.size());
      if (lines.size() <= 200)
        return text_block(head + " lines=\"" + n + "\">\n" + *text + "\n</file>\n");
      return text_block(head + " lines=\"" + n + "\" showing=\"1-100\">\n" +
                        first_lines(lines, 100) + "\n</file>\n[File has " + n +
                        " total lines. Use the Read tool with file_path=\"" + path +
                        "\" to see the full content.]\n");
    }
    logger->warn("Failed to read text file: {}", path);
    return text_block(head + ">\n[Could not read file. Use the Read tool with file_path=\"" + path +
                      "\" to access it.]\n</file>\n");
  }
  std::string size = part.contains("size") ? plain_value(part["size"]) : "";
  return text_block(head + " size=\"" + size + "\" mime=\"" + mime +
                    "\">\n[Binary file. Use the Read tool with file_path=\"" + path +
                    "\" to access it.]\n</file>\n");
}

struct StoredMessage {
  ojson data;
  std::vector<ojson> parts;
};

bool is_compaction_summary(const StoredMessage& m) {
  if (m.data.value("role", "user") == "user" && m.data.value("agent", "") == "compaction" &&
      m.data.value("system", false) == true)
    return true;
  for (const auto& p : m.parts)
    if (p.value("type", "") == "compaction") return true;
  return false;
}

ojson parse_document(const SQLite::Column& c) {
  if (c.isNull()) return ojson::object();
  ojson j = json_text::parse_or_discard<ojson>(c.getString());
  return j.is_object() ? j : ojson::object();
}

void add_user(json& out, const StoredMessage& m) {
  std::vector<std::string> texts;
  std::vector<const ojson*> files;
  for (const auto& p : m.parts) {
    std::string type = p.value("type", "");
    if (type == "text")
      texts.push_back(text_of(p, "text"));
    else if (type == "file")
      files.push_back(&p);
  }
  std::string text = text::join(texts, "\n");
  if (!files.empty()) {
    json content = json::array();
    if (!text.empty()) content.push_back(text_block(text));
    for (const auto* f : files) content.push_back(file_block(*f));
    out.push_back({{"role", "user"}, {"content", std::move(content)}});
  } else if (!text.empty()) {
    out.push_back({{"role", "user"}, {"content", text}});
  }
}

void add_assistant(json& out, const StoredMessage& m) {
  std::vector<std::string> texts;
  json calls = json::array();
  std::vector<json> results;
  for (const auto& p : m.parts) {
    std::string type = p.value("type", "");
    if (type == "text") {
      texts.push_back(text_of(p, "text"));
    } else if (type == "tool") {
      std::string call_id = text_of(p, "call_id");
      ojson state = p.contains("state") && p["state"].is_object() ? p["state"] : ojson::object();
      ojson input = state.contains("input") ? state["input"] : ojson::object();
      calls.push_back(
          {{"id", call_id},
           {"type", "function"},
           {"function", {{"name", text_of(p, "tool")}, {"arguments", encode_sse_json(input)}}}});
      std::string output = text_of(state, "output");
      if (state.contains("time_compacted") && !state["time_compacted"].is_null())
        output = "[truncated]";
      output = trim_for_context(output, kToolOutputBudget, "tool output");
      std::string image;
      if (auto md = state.find("metadata"); md != state.end() && md->is_object())
        if (auto img = md->find("image_data_url"); img != md->end() && img->is_string())
          image = img->get<std::string>();
      if (!image.empty()) {
        json content = json::array();
        content.push_back(text_block(output.empty() ? "(image)" : output));
        content.push_back({{"type", "image_url"}, {"image_url", {{"url", image}}}});
        results.push_back(
            {{"role", "tool"}, {"tool_call_id", call_id}, {"content", std::move(content)}});
      } else {
        results.push_back({{"role", "tool"},
                           {"tool_call_id", call_id},
                           {"content", output.empty() ? "(no output)" : output}});
      }
    }
  }
  std::string text = text::join(texts, "\n");
  if (text.empty() && calls.empty()) return;
  json msg = {{"role", "assistant"},
              {"content", trim_for_context(text, kAssistantBudget, "assistant message")}};
  if (!calls.empty()) msg["tool_calls"] = std::move(calls);
  out.push_back(std::move(msg));
  for (auto& r : results) out.push_back(std::move(r));
}

}  // namespace

json get_message_history_for_llm(SQLite::Database& db, const std::string& session_id) {
  std::vector<StoredMessage> messages;
  std::unordered_map<std::string, std::size_t> at;
  {
    SQLite::Statement q(
        db, "SELECT id, data FROM message WHERE session_id = ? ORDER BY time_created, rowid");
    q.bind(1, session_id);
    while (q.executeStep()) {
      at[q.getColumn(0).getString()] = messages.size();
      messages.push_back({parse_document(q.getColumn(1)), {}});
    }
  }
  {
    SQLite::Statement q(
        db, "SELECT message_id, data FROM part WHERE session_id = ? ORDER BY time_created, rowid");
    q.bind(1, session_id);
    while (q.executeStep())
      if (auto it = at.find(q.getColumn(0).getString()); it != at.end())
        messages[it->second].parts.push_back(parse_document(q.getColumn(1)));
  }

  // Older messages stay stored and shown, but the model sees the newest summary onwards.
  std::size_t start = 0;
  for (std::size_t i = messages.size(); i-- > 0;) {
    if (is_compaction_summary(messages[i])) {
      start = i;
      break;
    }
  }

  json out = json::array();
  for (std::size_t i = start; i < messages.size(); ++i) {
    const auto& m = messages[i];
    auto role_it = m.data.find("role");
    std::string role =
        role_it == m.data.end() || role_it->is_null() ? "user" : plain_value(*role_it);
    if (role == "user")
      add_user(out, m);
    else if (role == "assistant")
      add_assistant(out, m);
  }
  return out;
}

}  // namespace velmora::session
