#include "engine/conversation/history.hpp"
#include "common/utf8.hpp"

#include "core/log/log.hpp"
#include "engine/conversation/request_messages.hpp"
#include "engine/streaming/sse_event.hpp"
#include "infra/storage/row_changes.hpp"
#include "infra/storage/statement_cache.hpp"
#include "domain/tool/support/process_output.hpp"
#include "common/text.hpp"
#include "core/json/json_parse.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include "common/base64.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

namespace velmora::conversation {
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

// What one stored message gives the model, and the states of its artifact calls.
struct Built {
  bool summary = false;
  bool reads_files = false;  // has file parts, which are read from disk each time
  std::vector<RequestMessage> request;  // the entries as a request sends them
  // What few messages have, apart: a long conversation keeps one pointer per message for it.
  struct Rare {
    // The entries that a request sends trimmed, as built (index in `request`).
    std::vector<std::pair<std::size_t, SharedMessagePtr>> untrimmed;
    std::vector<json> artifacts;
  };
  std::unique_ptr<Rare> rare;
  std::size_t bytes = 0;  // about what the entries and the artifacts take in memory

  Rare& rare_part() {
    if (!rare) rare = std::make_unique<Rare>();
    return *rare;
  }
  const std::vector<json>& artifacts() const {
    static const std::vector<json> none;
    return rare ? rare->artifacts : none;
  }
  template <class F>
  void each_entry(F&& f) const {
    static const std::vector<std::pair<std::size_t, SharedMessagePtr>> none;
    const auto& untrimmed = rare ? rare->untrimmed : none;
    auto u = untrimmed.begin();
    for (std::size_t i = 0; i < request.size(); ++i) {
      if (u != untrimmed.end() && u->first == i)
        f((u++)->second->message());
      else
        f(request[i].message->message());
    }
  }
};

std::size_t footprint(const json& j) {
  std::size_t n = sizeof(json);
  if (j.is_string()) {
    n += j.get_ref<const std::string&>().size();
  } else if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) n += 64 + it.key().size() + footprint(*it);
  } else if (j.is_array()) {
    for (const auto& v : j) n += footprint(v);
  }
  return n;
}

Built build(const StoredMessage& m) {
  Built b;
  b.summary = is_compaction_summary(m);
  for (const auto& p : m.parts) {
    const std::string type = p.value("type", "");
    if (type == "file") b.reads_files = true;
    auto tool = p.find("tool");
    auto state = p.find("state");
    if (type == "tool" && tool != p.end() && *tool == "artifact" && state != p.end() &&
        state->is_object())
      b.rare_part().artifacts.emplace_back(*state);
  }
  auto role_it = m.data.find("role");
  std::string role = role_it == m.data.end() || role_it->is_null() ? "user" : plain_value(*role_it);
  json entries = json::array();
  if (role == "user")
    add_user(entries, m);
  else if (role == "assistant")
    add_assistant(entries, m);
  b.request.reserve(entries.size());
  for (auto& e : entries) {
    // The message, its text once written and once more in the flattened request text, its
    // request form when that differs, and the pointers to it.
    b.bytes += 3 * footprint(e) + 256;
    auto shared = share_message(std::move(e));
    auto request = request_message(shared);
    if (request.message != shared) {
      b.bytes += 3 * footprint(request.message->message());
      b.rare_part().untrimmed.emplace_back(b.request.size(), std::move(shared));
    }
    b.request.push_back(std::move(request));
  }
  for (const auto& a : b.artifacts()) b.bytes += footprint(a);
  return b;
}

// A text kept in place when it is short, as the store's ids and times are: a long conversation
// keeps two per message, which would otherwise take an allocation each.
class ShortText {
 public:
  ShortText() = default;
  explicit ShortText(std::string_view s) { assign(s); }
  ShortText(const ShortText& o) { assign(o.view()); }
  ShortText& operator=(const ShortText& o) {
    if (this != &o) assign(o.view());
    return *this;
  }
  ShortText(ShortText&&) noexcept = default;
  ShortText& operator=(ShortText&&) noexcept = default;

  std::string_view view() const {
    return long_ ? std::string_view(*long_) : std::string_view(short_.data(), size_);
  }
  operator std::string() const { return std::string(view()); }
  bool operator==(const ShortText& o) const { return view() == o.view(); }
  bool operator<(const ShortText& o) const { return view() < o.view(); }

 private:
  void assign(std::string_view s) {
    if (s.size() <= short_.size()) {
      long_.reset();
      std::copy(s.begin(), s.end(), short_.begin());
      size_ = static_cast<unsigned char>(s.size());
    } else {
      long_ = std::make_unique<std::string>(s);
      size_ = 0;
    }
  }
  std::array<char, 30> short_{};
  unsigned char size_ = 0;
  std::unique_ptr<std::string> long_;
};

// A session's messages as built, kept so that the next build of its history reads and builds
// again only the messages whose rows changed since (the database's row journal says which).
struct CachedMessage {
  ShortText id;
  std::int64_t rowid = 0;
  std::vector<std::int64_t> part_rowids;
  Built built;
};
// The store's order of messages (and of parts): creation time as SQLite orders values (numbers
// before text, text byte by byte), then rowid.
struct Order {
  int kind = 0;  // 0 null, 1 number, 2 text, 3 blob
  double number = 0;
  ShortText text;
  std::int64_t rowid = 0;

  Order() = default;
  Order(const SQLite::Column& time, std::int64_t row) : rowid(row) {
    if (time.isInteger() || time.isFloat()) {
      kind = 1;
      number = time.getDouble();
    } else if (!time.isNull()) {
      kind = time.isText() ? 2 : 3;
      text = ShortText(time.getString());
    }
  }
  bool operator<(const Order& o) const {
    if (kind != o.kind) return kind < o.kind;
    if (kind == 1 && number != o.number) return number < o.number;
    if (!(text == o.text)) return text < o.text;
    return rowid < o.rowid;
  }
};

bool same_order(const std::optional<Order>& a, const std::optional<Order>& b) {
  return a.has_value() == b.has_value() && (!a || (!(*a < *b) && !(*b < *a)));
}

void cut(std::vector<json>& items, std::size_t n) {
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(n), items.end());
}
void cut(RequestMessages& items, std::size_t n) { items.cut(n); }

// Rowids in order, each with a value; a growing conversation adds and drops its newest ones, at
// the end, so a flat list costs a few bytes per row where a tree would cost a node each.
template <class V>
class RowIndex {
 public:
  void set(std::int64_t rowid, V v) {
    if (rows_.empty() || rows_.back().first < rowid) {
      rows_.emplace_back(rowid, std::move(v));
      return;
    }
    auto it = lower(rowid);
    if (it != rows_.end() && it->first == rowid)
      it->second = std::move(v);
    else
      rows_.emplace(it, rowid, std::move(v));
  }
  // Drops the row when it still has this value.
  void erase(std::int64_t rowid, const V& v) {
    auto it = lower(rowid);
    if (it != rows_.end() && it->first == rowid && it->second == v) rows_.erase(it);
  }
  const V* find(std::int64_t rowid) const {
    auto it = std::lower_bound(rows_.begin(), rows_.end(), rowid,
                               [](const auto& r, std::int64_t k) { return r.first < k; });
    return it != rows_.end() && it->first == rowid ? &it->second : nullptr;
  }
  std::int64_t last() const { return rows_.empty() ? 0 : rows_.back().first; }

 private:
  typename std::vector<std::pair<std::int64_t, V>>::iterator lower(std::int64_t rowid) {
    return std::lower_bound(rows_.begin(), rows_.end(), rowid,
                            [](const auto& r, std::int64_t k) { return r.first < k; });
  }
  std::vector<std::pair<std::int64_t, V>> rows_;
};

using Messages = std::map<Order, CachedMessage>;

// What consecutive kept messages give, from `first` on (none: from the first message), in the
// conversation's order: kept between calls and brought up to date from the first message that
// changed, so a turn that adds or rewrites its last messages costs what it changed.
template <class List>
struct Flattened {
  std::shared_ptr<List> items;
  // Each message's order (its key in the messages, which it never outlives: a message is
  // changed before it goes) and its first item.
  std::vector<std::pair<const Order*, std::size_t>> marks;
  std::optional<Order> first;
  bool changed = false;
  std::optional<std::size_t> cut_at;  // the items from the first changed message on

  void change(const Order& o) {
    changed = true;
    auto cut = std::lower_bound(marks.begin(), marks.end(), o,
                                [](const auto& mark, const Order& k) { return *mark.first < k; });
    if (cut == marks.end()) return;
    if (!cut_at || cut->second < *cut_at) cut_at = cut->second;
    marks.erase(cut, marks.end());
  }

  // The items from the message at `from` on; `items_of(built)` gives one message's.
  template <class ItemsOf>
  std::shared_ptr<const List> of(const Messages& messages, const std::optional<Order>& from,
                                 ItemsOf&& items_of) {
    if (!items || !same_order(first, from)) {
      items = std::make_shared<List>();
      marks.clear();
      first = from;
      cut_at.reset();
      changed = true;
    } else if (!changed) {
      return items;
    }
    // A caller still holding the last list keeps it as it was.
    if (items.use_count() > 1) items = std::make_shared<List>(*items);
    if (cut_at) conversation::cut(*items, *cut_at);
    cut_at.reset();
    changed = false;
    auto it = !marks.empty() ? messages.upper_bound(*marks.back().first)
              : from         ? messages.lower_bound(*from)
                             : messages.begin();
    for (; it != messages.end(); ++it) {
      marks.emplace_back(&it->first, items->size());
      for (const auto& item : items_of(it->second.built)) items->push_back(item);
    }
    return items;
  }
};

struct SessionHistory {
  std::uint64_t database = 0;
  std::uint64_t seen = 0;  // the journal's changes already taken into account
  Messages messages;
  // By message id (a view of the message's own id) and by rowid; each part rowid's message.
  std::unordered_map<std::string_view, Messages::iterator> order_of;
  RowIndex<Messages::iterator> message_of;
  RowIndex<Messages::iterator> owner_of;
  std::set<std::string> reading_files;                       // ids of messages with file parts
  std::set<Order> summaries;
  std::size_t bytes = 0;
  Flattened<RequestMessages> request;  // from the newest summary on
  Flattened<std::vector<json>> artifacts;  // from the first message

  SessionHistory() = default;
  // Moved whole: the views and iterators point into nodes that move with it.
  SessionHistory(SessionHistory&&) = default;
  SessionHistory& operator=(SessionHistory&&) = default;

  // About what a message takes beside what it builds: its node, its id and time, and its places
  // in the lookups and the flattened lists.
  static std::size_t overhead(const CachedMessage& m) {
    return 400 + 40 * m.part_rowids.size();
  }

  void add(Order order, CachedMessage m) {
    remove(m.id);
    if (auto same = messages.find(order); same != messages.end()) remove(std::string(same->second.id));
    request.change(order);
    artifacts.change(order);
    if (m.built.summary) summaries.insert(order);
    bytes += m.built.bytes + overhead(m);
    if (m.built.reads_files) reading_files.insert(std::string(m.id));
    auto it = messages.emplace(std::move(order), std::move(m)).first;
    order_of.emplace(it->second.id.view(), it);
    message_of.set(it->second.rowid, it);
    for (auto r : it->second.part_rowids) owner_of.set(r, it);
  }

  void remove(const std::string& id) {
    auto at = order_of.find(id);
    if (at == order_of.end()) return;
    auto it = at->second;
    request.change(it->first);
    artifacts.change(it->first);
    summaries.erase(it->first);
    for (auto r : it->second.part_rowids) owner_of.erase(r, it);
    bytes -= it->second.built.bytes + overhead(it->second);
    message_of.erase(it->second.rowid, it);
    reading_files.erase(std::string(it->second.id.view()));
    order_of.erase(at);
    messages.erase(it);
  }
};

// Every message of the session with its parts, read and built one message at a time, so that
// what a long conversation takes while it loads is little more than what is kept of it.
void load_all(SQLite::Database& db, const std::string& session_id, SessionHistory& h) {
  auto kept_messages = storage::kept_statement(
      db, "SELECT id, data, time_created, rowid FROM message WHERE session_id = ? "
          "ORDER BY time_created, rowid");
  auto kept_parts = storage::kept_statement(
      // By the message's index: the session's would walk all of its parts for each message.
      db, "SELECT data, rowid FROM part WHERE message_id = ?1 AND +session_id = ?2 "
          "ORDER BY time_created, rowid");
  SQLite::Statement& q = *kept_messages;
  SQLite::Statement& parts_q = *kept_parts;
  q.bind(1, session_id);
  parts_q.bind(2, session_id);
  while (q.executeStep()) {
    CachedMessage m;
    const std::string id = q.getColumn(0).getString();
    m.id = ShortText(id);
    m.rowid = q.getColumn(3).getInt64();
    Order order(q.getColumn(2), m.rowid);
    StoredMessage stored{parse_document(q.getColumn(1)), {}};
    parts_q.reset();
    parts_q.bind(1, id);
    while (parts_q.executeStep()) {
      stored.parts.push_back(parse_document(parts_q.getColumn(0)));
      m.part_rowids.push_back(parts_q.getColumn(1).getInt64());
    }
    m.built = build(stored);
    h.add(std::move(order), std::move(m));
  }
}

// Reads go by rowid and by message id (keys of their tables), so that bringing a kept history
// up to date costs what changed, not what the session holds.
struct PartNow {
  std::string message_id;
  Order order;
  ojson data;
};

// The part as it is now, when it still belongs to the session.
std::optional<PartNow> part_now(SQLite::Statement& q, std::int64_t rowid) {
  q.reset();
  q.bind(1, rowid);
  if (!q.executeStep()) return std::nullopt;
  return PartNow{q.getColumn(0).getString(), Order(q.getColumn(2), rowid),
                 parse_document(q.getColumn(1))};
}

// The rowid of the session's newest part (0 without parts): one step down the index.
std::int64_t newest_part(SQLite::Database& db, const std::string& session_id) {
  auto kept = storage::kept_statement(db, "SELECT max(rowid) FROM part WHERE session_id = ?");
  SQLite::Statement& q = *kept;
  q.bind(1, session_id);
  return q.executeStep() && !q.getColumn(0).isNull() ? q.getColumn(0).getInt64() : 0;
}

// Brings a kept history up to date with the rows changed since it was built; false when it
// cannot be trusted (then it is built anew).
bool refresh(SQLite::Database& db, const std::string& session_id,
             const std::vector<storage::RowChange>& changes, SessionHistory& h) {
  auto kept_part_q = storage::kept_statement(
      db, "SELECT message_id, data, time_created FROM part WHERE rowid = ?1 AND session_id = ?2");
  SQLite::Statement& part_q = *kept_part_q;
  part_q.bind(2, session_id);
  auto kept_message_q = storage::kept_statement(db, "SELECT id FROM message WHERE rowid = ?1 AND session_id = ?2");
  SQLite::Statement& message_q = *kept_message_q;
  message_q.bind(2, session_id);

  // The messages to build again: those a changed row belonged to, and those it belongs to now
  // (an insert, an update, or a rowid used again after a delete).
  std::set<std::string> stale;
  std::unordered_map<std::int64_t, std::optional<PartNow>> changed_parts;
  std::set<std::int64_t> changed_messages;
  for (const auto& c : changes) {
    if (c.table == "part") {
      if (changed_parts.count(c.rowid)) continue;
      if (auto owner = h.owner_of.find(c.rowid)) stale.insert(std::string((*owner)->second.id));
      auto now = part_now(part_q, c.rowid);
      if (now) stale.insert(now->message_id);
      changed_parts.emplace(c.rowid, std::move(now));
    } else if (c.table == "message") {
      if (!changed_messages.insert(c.rowid).second) continue;
      if (auto m = h.message_of.find(c.rowid)) stale.insert(std::string((*m)->second.id));
      message_q.reset();
      message_q.bind(1, c.rowid);
      if (message_q.executeStep()) stale.insert(message_q.getColumn(0).getString());
    }
  }
  stale.insert(h.reading_files.begin(), h.reading_files.end());

  std::unordered_map<std::string, std::vector<PartNow>> parts_of;
  for (auto& [rowid, now] : changed_parts)
    if (now) parts_of[now->message_id].push_back(std::move(*now));
  auto kept_row_q =
      storage::kept_statement(db, "SELECT data, time_created, rowid FROM message WHERE id = ? AND session_id = ?");
  SQLite::Statement& row_q = *kept_row_q;
  row_q.bind(2, session_id);
  for (const auto& id : stale) {
    std::vector<PartNow> parts = std::move(parts_of[id]);
    if (auto at = h.order_of.find(id); at != h.order_of.end()) {
      for (auto r : at->second->second.part_rowids) {
        if (changed_parts.count(r)) continue;
        // Not changed since: it must be there as it was.
        auto p = part_now(part_q, r);
        if (!p || p->message_id != id) return false;
        parts.push_back(std::move(*p));
      }
    }
    h.remove(id);
    row_q.reset();
    row_q.bind(1, id);
    if (!row_q.executeStep()) continue;  // deleted, or no longer the session's
    std::sort(parts.begin(), parts.end(),
              [](const PartNow& a, const PartNow& b) { return a.order < b.order; });
    StoredMessage stored{parse_document(row_q.getColumn(0)), {}};
    CachedMessage m;
    m.id = ShortText(id);
    m.rowid = row_q.getColumn(2).getInt64();
    for (auto& p : parts) {
      stored.parts.push_back(std::move(p.data));
      m.part_rowids.push_back(p.order.rowid);
    }
    m.built = build(stored);
    h.add(Order(row_q.getColumn(1), m.rowid), std::move(m));
  }
  // A check that costs the same in any length of conversation: no part was added or taken at
  // the end past the journal (by another process, say). Counting the parts would see more, but
  // walks the whole index every step.
  return h.owner_of.last() == newest_part(db, session_id);
}

// The kept histories: the sessions used last, bounded in number and in memory (by their
// estimates, which run a little over what they take: the bound holds the kept histories together
// to about 10 MB). One larger than the bound is built for each request and not kept.
class KeptHistories {
 public:
  static constexpr std::size_t kSessions = 4;
  static constexpr std::size_t kMaxBytes = 12u << 20;

  // Takes the session's history out (an empty one when none is kept).
  SessionHistory take(std::uint64_t database, const std::string& session_id) {
    std::lock_guard lock(mu_);
    for (auto it = kept_.begin(); it != kept_.end(); ++it)
      if (it->first == session_id && it->second.database == database) {
        SessionHistory h = std::move(it->second);
        total_ -= h.bytes;
        kept_.erase(it);
        return h;
      }
    return {};
  }

  void put(const std::string& session_id, SessionHistory h) {
    if (h.bytes > kMaxBytes) return;
    std::lock_guard lock(mu_);
    total_ += h.bytes;
    kept_.emplace_front(session_id, std::move(h));
    while (kept_.size() > kSessions || total_ > kMaxBytes) {
      total_ -= kept_.back().second.bytes;
      kept_.pop_back();
    }
  }

 private:
  std::mutex mu_;
  std::list<std::pair<std::string, SessionHistory>> kept_;  // most recently used first
  std::size_t total_ = 0;
};

KeptHistories& kept_histories() {
  static KeptHistories kept;
  return kept;
}

// Older messages stay stored and shown, but the model sees the newest summary onwards.
std::optional<Order> model_start(const SessionHistory& h) {
  if (h.summaries.empty()) return std::nullopt;
  return *h.summaries.rbegin();
}

SharedRequest request_of(SessionHistory& h) {
  return h.request.of(h.messages, model_start(h), [](const Built& b) -> const std::vector<RequestMessage>& { return b.request; });
}

// Runs `use` on the session's kept history brought up to date and keeps it for the next call.
// Without one that can be trusted, `otherwise(h)` runs instead, on an empty history whose
// journal position is set: what it loads into `h` is kept.
template <class Use, class Otherwise>
auto with_history(SQLite::Database& db, const std::string& session_id, Use&& use,
                  Otherwise&& otherwise) {
  // Inside the caller's transaction no other connection writes, so the journal's changes up to
  // now are exactly those the rows show.
  const auto changes = storage::row_changes_since(db, std::numeric_limits<std::uint64_t>::max());
  SessionHistory h;
  if (!changes) return otherwise(h);
  h = kept_histories().take(changes->database, session_id);
  bool fresh = false;
  if (h.database == changes->database) {
    auto since = storage::row_changes_since(db, h.seen);
    fresh = since && since->complete && refresh(db, session_id, since->rows, h);
    if (fresh) h.seen = since->made;
  }
  if (!fresh) {
    h = SessionHistory{};
    h.database = changes->database;
    h.seen = changes->made;
  }
  auto out = fresh ? use(h) : otherwise(h);
  if (fresh || !h.messages.empty()) kept_histories().put(session_id, std::move(h));
  return out;
}

std::vector<json> artifact_states(SessionHistory& h) {
  return *h.artifacts.of(h.messages, std::nullopt, [](const Built& b) -> const std::vector<json>& { return b.artifacts(); });
}

SharedRequest request_history(SQLite::Database& db, const std::string& session_id) {
  auto build_all = [&](SessionHistory& h) {
    load_all(db, session_id, h);
    return request_of(h);
  };
  return with_history(db, session_id, request_of, build_all);
}

}  // namespace

json get_message_history_for_llm(SQLite::Database& db, const std::string& session_id) {
  auto entries = [](SessionHistory& h) {
    const auto from = model_start(h);
    json out = json::array();
    for (auto it = from ? h.messages.lower_bound(*from) : h.messages.begin(); it != h.messages.end(); ++it)
      it->second.built.each_entry([&](const json& m) { out.push_back(m); });
    return out;
  };
  auto build_all = [&](SessionHistory& h) {
    load_all(db, session_id, h);
    return entries(h);
  };
  return with_history(db, session_id, entries, build_all);
}

SharedRequest get_request_history_for_llm(SQLite::Database& db, const std::string& session_id) {
  return request_history(db, session_id);
}

std::vector<json> get_artifact_states(SQLite::Database& db, const std::string& session_id) {
  // Without a kept history the states are read alone: building the whole history (and reading
  // its attached files) for them would cost more.
  auto read_alone = [&](SessionHistory&) {
    std::vector<json> states;
    SQLite::Statement q(db,
                        "SELECT part.data FROM part JOIN message ON message.id = part.message_id "
                        // The plain text test first spares parsing every part of a long
                        // conversation (the backend writes names unescaped).
                        "WHERE part.session_id = ? AND instr(part.data, 'artifact') > 0 "
                        "AND json_extract(part.data, '$.type') = 'tool' "
                        "AND json_extract(part.data, '$.tool') = 'artifact' "
                        "ORDER BY message.time_created, message.rowid, part.time_created, part.rowid");
    q.bind(1, session_id);
    while (q.executeStep()) {
      auto doc = json_text::parse_or_discard(q.getColumn(0).getString());
      if (doc.is_object() && doc.contains("state") && doc["state"].is_object())
        states.push_back(doc["state"]);
    }
    return states;
  };
  return with_history(db, session_id, artifact_states, read_alone);
}

}  // namespace velmora::conversation
