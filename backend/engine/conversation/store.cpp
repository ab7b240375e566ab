/*
 * Stores sessions, messages and parts in SQLite, with message and part bodies kept as JSON text in
 * a data column and decoded on read. Row readers follow fixed column lists, and single-row lookups
 * go through find_by_id on statements taken from storage::kept_statement. Message and part lists
 * are ordered by time_created and then rowid, so rows sharing a timestamp keep insertion order.
 * Search joins part-text matches (found through a trigram index when the query allows it, else
 * through a LIKE prefilter on the stored JSON) with title matches, then sorts and pages them in
 * memory. Restart recovery, truncation and attachment edits rewrite part documents and report the
 * upload files that delete_unreferenced_uploads may then remove.
 */
#include "engine/conversation/store.hpp"
#include "common/utf8.hpp"
#include "core/json/json_dump.hpp"

#include "core/log/log.hpp"
#include "infra/storage/database.hpp"
#include "infra/storage/statement_cache.hpp"
#include "infra/storage/upload_index.hpp"
#include "domain/workspace/paths.hpp"
#include "core/ulid/ulid.hpp"
#include "core/json/json_parse.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>

namespace velmora::conversation {
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// The order here must match the column indexes that read_session reads.
constexpr const char* kSessionColumns =
    "id, project_id, parent_id, slug, directory, title, version, summary_additions, "
    "summary_deletions, summary_files, summary_diffs, permission, time_compacting, "
    "time_archived, time_created, time_updated";

std::optional<std::string> opt_text(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  return c.getString();
}
std::optional<long long> opt_int(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  return c.getInt64();
}
json json_column(const SQLite::Column& c) {
  if (c.isNull()) return nullptr;
  return json_text::parse_or_discard(c.getString());
}
// A document column: an object, or an empty object when the row holds none.
json document_column(const SQLite::Column& c) {
  json j = json_column(c);
  return j.is_object() ? j : json::object();
}
std::string dump(const json& j) { return json_text::dump(j); }
std::string dump(const nlohmann::ordered_json& j) { return json_text::dump(j); }

// An empty optional binds SQL NULL.
void bind_opt(SQLite::Statement& q, int i, const std::optional<std::string>& v) {
  if (v)
    q.bind(i, *v);
  else
    q.bind(i);
}

// The indexes 0–15 follow kSessionColumns one for one.
SessionRow read_session(SQLite::Statement& q) {
  SessionRow s;
  s.id = q.getColumn(0).getString();
  s.project_id = opt_text(q.getColumn(1));
  s.parent_id = opt_text(q.getColumn(2));
  s.slug = q.getColumn(3).getString();
  s.directory = q.getColumn(4).getString();
  s.title = q.getColumn(5).getString();
  s.version = q.getColumn(6).getString();
  s.summary_additions = opt_int(q.getColumn(7));
  s.summary_deletions = opt_int(q.getColumn(8));
  s.summary_files = opt_int(q.getColumn(9));
  s.summary_diffs = json_column(q.getColumn(10));
  s.permission = json_column(q.getColumn(11));
  s.time_compacting = opt_text(q.getColumn(12));
  s.time_archived = opt_text(q.getColumn(13));
  s.time_created = q.getColumn(14).getString();
  s.time_updated = q.getColumn(15).getString();
  return s;
}

// Message and part rows: their id columns, then data, time_created and time_updated.
template <class Row>
Row read_document_row(SQLite::Statement& q, std::initializer_list<std::string Row::*> ids) {
  // The ids fill the leading columns in the order given, so each pointer list must match
  // kMessageColumns or kPartColumns.
  Row row;
  int col = 0;
  for (auto id : ids) row.*id = q.getColumn(col++).getString();
  row.data = document_column(q.getColumn(col++));
  row.time_created = q.getColumn(col++).getString();
  row.time_updated = q.getColumn(col).getString();
  return row;
}

MessageRow read_message(SQLite::Statement& q) {
  return read_document_row<MessageRow>(q, {&MessageRow::id, &MessageRow::session_id});
}

PartRow read_part(SQLite::Statement& q) {
  return read_document_row<PartRow>(q, {&PartRow::id, &PartRow::message_id, &PartRow::session_id});
}

// Both lists have the layout read_document_row expects: the id columns, then data, time_created
// and time_updated.
constexpr const char* kMessageColumns = "id, session_id, data, time_created, time_updated";
constexpr const char* kPartColumns = "id, message_id, session_id, data, time_created, time_updated";

// The one row of `table` with this id, read by `read`.
template <class Read>
auto find_by_id(SQLite::Database& db, const char* columns, const char* table, const std::string& id, Read read)
    -> std::optional<decltype(read(std::declval<SQLite::Statement&>()))> {
  // Only fixed column and table names are concatenated into the SQL; the id is bound. No row gives
  // nullopt.
  const std::string sql = std::string("SELECT ") + columns + " FROM " + table + " WHERE id = ?";
  auto kept = storage::kept_statement(db, sql.c_str());
  SQLite::Statement& q = *kept;
  q.bind(1, id);
  if (!q.executeStep()) return std::nullopt;
  return read(q);
}

std::optional<PartRow> get_part(SQLite::Database& db, const std::string& part_id) {
  return find_by_id(db, kPartColumns, "part", part_id, read_part);
}

std::optional<MessageRow> get_message(SQLite::Database& db, const std::string& message_id) {
  return find_by_id(db, kMessageColumns, "message", message_id, read_message);
}

// ASCII lower case; byte positions stay where they were.
std::string ascii_lower(std::string s) {
  // Only ASCII bytes change, so the lowered text has the original's byte offsets, and a match
  // found in it indexes the original.
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Byte offsets of the code points of a UTF-8 text (plus its end).
std::vector<std::size_t> code_point_offsets(const std::string& s) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) out.push_back(i);
  // The extra end offset lets offsets[chars] act as the end bound of the last character.
  out.push_back(s.size());
  return out;
}

// 120 characters starting 40 before the first occurrence of the query.
std::string make_snippet(const std::string& text, const std::string& query) {
  // A match at character 100 gives characters 60–179, while a match at character 10 starts at 0.
  // No match, including one that differs only in non-ASCII case, gives the first 120 characters.
  auto offsets = code_point_offsets(text);
  std::size_t chars = offsets.size() - 1;
  std::size_t start = 0;
  auto at = ascii_lower(text).find(ascii_lower(query));
  if (at != std::string::npos) {
    // lower_bound maps the match's byte offset to the index of the character starting there.
    std::size_t idx = static_cast<std::size_t>(
        std::lower_bound(offsets.begin(), offsets.end(), at) - offsets.begin());
    if (idx > 40) start = idx - 40;
  }
  // The end is clamped to the text's length, so a short text yields the whole of it from start.
  std::size_t end = std::min(chars, start + 120);
  return text.substr(offsets[start], offsets[end] - offsets[start]);
}

// Uploaded files of the parts that a query selects: parts with source "uploaded" or none and a
// path.
std::vector<UploadFile> uploads_of(SQLite::Statement& q) {
  // Any file part with a missing, null or "uploaded" source counts. A missing, non-string or empty
  // path is skipped, and a missing content_hash becomes an empty string.
  std::vector<UploadFile> out;
  while (q.executeStep()) {
    json data = document_column(q.getColumn(0));
    if (data.value("type", "") != "file") continue;
    auto source = data.find("source");
    if (source != data.end() && !source->is_null() && *source != "uploaded") continue;
    auto path = data.find("path");
    if (path == data.end() || !path->is_string() || path->get<std::string>().empty()) continue;
    std::string hash;
    if (auto h = data.find("content_hash"); h != data.end() && h->is_string()) hash = *h;
    out.push_back({path->get<std::string>(), hash});
  }
  return out;
}

// One row of text values, bound in the statement's order.
void insert_row(SQLite::Database& db, const char* sql, std::initializer_list<std::string_view> values) {
  // Each value is bound as text from index 1, so the number of values must match the statement's
  // placeholders.
  auto kept = storage::kept_statement(db, sql);
  SQLite::Statement& q = *kept;
  int i = 1;
  for (std::string_view v : values) q.bind(i++, std::string(v));
  q.exec();
}

}  // namespace

SessionRow create_session(SQLite::Database& db, const NewSession& f) {
  // A given id is used as it is. The slug is stored empty, the version is '0.0.1', and the
  // directory and title default to "." and "New Session".
  std::string id = f.id ? *f.id : generate_ulid();
  std::string now = storage::now_utc();
  auto kept = storage::kept_statement(
      db,
      "INSERT INTO session (id, project_id, parent_id, slug, directory, title, "
      "version, time_created, time_updated) VALUES (?, ?, ?, '', ?, ?, '0.0.1', ?, ?)");
  SQLite::Statement& q = *kept;
  q.bind(1, id);
  bind_opt(q, 2, f.project_id);
  bind_opt(q, 3, f.parent_id);
  q.bind(4, f.directory ? *f.directory : std::string("."));
  q.bind(5, f.title ? *f.title : std::string("New Session"));
  q.bind(6, now);
  q.bind(7, now);
  q.exec();
  // The row is read back from the database so that the returned row is exactly what was stored.
  return *get_session(db, id);
}

std::optional<SessionRow> get_session(SQLite::Database& db, const std::string& session_id) {
  return find_by_id(db, kSessionColumns, "session", session_id, read_session);
}

std::vector<SessionRow> list_sessions(SQLite::Database& db, long long limit, long long offset,
                                      const std::optional<std::string>& project_id) {
  // Only top-level sessions (parent_id NULL) are listed, newest first, with rowid breaking ties
  // between equal creation times.
  std::string sql = std::string("SELECT ") + kSessionColumns +
                    " FROM session WHERE parent_id IS NULL" +
                    (project_id ? " AND project_id = ?" : "") +
                    " ORDER BY time_created DESC, rowid DESC LIMIT ? OFFSET ?";
  SQLite::Statement q(db, sql);
  int i = 1;
  if (project_id) q.bind(i++, *project_id);
  q.bind(i++, static_cast<int64_t>(limit));
  // A negative offset is clamped to 0. The limit is bound as given, and a negative LIMIT means no
  // limit in SQLite.
  q.bind(i++, static_cast<int64_t>(std::max(0LL, offset)));
  std::vector<SessionRow> out;
  while (q.executeStep()) out.push_back(read_session(q));
  return out;
}

namespace {

// A LIKE pattern that the stored JSON text of a document matches whenever one of its decoded
// strings matches '%' || query || '%', provided the text holds no \uXXXX escape: characters that
// JSON may write as a short escape (quote, backslash, solidus, control characters) and the
// query's own wildcards become '%'; every other character stands in the text as it is.
std::string document_pattern(const std::string& query) {
  // For the query a"b\%c, the result is "%a%b%c%". Each run of non-literal characters collapses
  // into one '%' because the previous character is checked. The pattern only prefilters rows, and
  // the exact match is applied afterward.
  std::string out = "%";
  for (unsigned char c : query) {
    const bool literal = c >= 0x20 && c != '"' && c != '\\' && c != '/' && c != '%' && c != '_';
    if (literal)
      out += static_cast<char>(c);
    else if (out.back() != '%')
      out += '%';
  }
  if (out.back() != '%') out += '%';
  return out;
}

// What every text matching '%' || query || '%' holds, as a query of the trigram index of texts:
// each run of three characters or more between the query's wildcards, as a phrase. The index
// folds case for more letters than the match does, so it finds a superset that the match then
// narrows. Empty when no run is that long (or the query is not well-formed UTF-8, or holds a NUL
// that ends the match's pattern): then every text part is read.
std::string text_index_query(const std::string& query) {
  // For the query "ab%cdef_gh", the runs are "ab", "cdef" and "gh", and only "cdef" is long
  // enough, giving "\"cdef\"". Length counts characters, so a three-character run of multibyte
  // letters qualifies.
  if (!text::valid_utf8(query) || query.find('\0') != std::string::npos) return {};
  std::string out, run;
  auto phrase = [&] {
    if (text::length(run) >= 3) {
      if (!out.empty()) out += " AND ";
      out += '"';
      // A double quote inside a run is doubled so that it stays inside the quoted phrase.
      for (char c : run) out += c == '"' ? std::string("\"\"") : std::string(1, c);
      out += '"';
    }
    run.clear();
  };
  for (char c : query) {
    if (c == '%' || c == '_')
      phrase();
    else
      run += c;
  }
  phrase();
  return out;
}

}  // namespace

std::vector<SearchHit> search_sessions(SQLite::Database& db, const std::string& query,
                                       long long limit, long long offset) {
  // Session id -> snippet of its first matching text (none for a title-only match).
  std::unordered_map<std::string, std::optional<std::string>> matches;
  // Rows arrive in part creation order, and only the first row per session is kept, so each
  // snippet comes from that session's earliest matching text.
  auto take_matches = [&](SQLite::Statement& q) {
    while (q.executeStep()) {
      std::string sid = q.getColumn(0).getString();
      if (matches.count(sid)) continue;
      matches.emplace(sid, make_snippet(q.getColumn(1).getString(), query));
    }
  };
  // Both branches apply the same lower(...) LIKE test to the decoded text; the index or the
  // pattern only limits which rows reach it. Only unarchived top-level sessions are searched.
  if (std::string indexed = text_index_query(query); !indexed.empty()) {
    // The parts the index names, each then matched as below.
    SQLite::Statement q(db,
                        "SELECT p.session_id, json_extract(p.data, '$.text') "
                        "FROM part_text_index f "
                        "CROSS JOIN part_text_ref r ON r.ref = f.rowid "
                        "CROSS JOIN part p ON p.id = r.part_id "
                        "CROSS JOIN session s ON s.id = p.session_id "
                        "WHERE part_text_index MATCH ?2 "
                        "AND json_extract(p.data, '$.type') = 'text' "
                        "AND lower(json_extract(p.data, '$.text')) LIKE '%' || lower(?1) || '%' "
                        "AND s.time_archived IS NULL AND s.parent_id IS NULL "
                        "ORDER BY p.time_created, p.rowid");
    q.bind(1, query);
    q.bind(2, indexed);
    take_matches(q);
  } else {
    // Parts in the outer loop, each document parsed only once its text passed the pattern (or
    // holds a \uXXXX escape, which the pattern cannot see through); then its session's row.
    SQLite::Statement q(db,
                        "SELECT p.session_id, json_extract(p.data, '$.text') FROM part p "
                        "CROSS JOIN session s ON s.id = p.session_id "
                        "WHERE CASE WHEN p.data LIKE ?2 OR instr(p.data, '\\u') > 0 THEN "
                        "json_extract(p.data, '$.type') = 'text' "
                        "AND lower(json_extract(p.data, '$.text')) LIKE '%' || lower(?1) || '%' "
                        "ELSE 0 END "
                        "AND s.time_archived IS NULL AND s.parent_id IS NULL "
                        "ORDER BY p.time_created, p.rowid");
    q.bind(1, query);
    // ?1 gets the raw query for the exact test and ?2 the escaped-free prefilter pattern.
    q.bind(2, document_pattern(query));
    take_matches(q);
  }
  {
    // Title matches add sessions with no matching text. emplace leaves an existing snippet in
    // place.
    SQLite::Statement q(db,
                        "SELECT id FROM session WHERE time_archived IS NULL AND parent_id IS NULL "
                        "AND lower(title) LIKE '%' || lower(?) || '%'");
    q.bind(1, query);
    while (q.executeStep()) matches.emplace(q.getColumn(0).getString(), std::nullopt);
  }

  std::vector<SearchHit> hits;
  for (auto& [sid, snippet] : matches) {
    // A session whose row can no longer be read is dropped from the results.
    if (auto s = get_session(db, sid)) hits.push_back({std::move(*s), snippet});
  }
  // The ordering is newest time_updated first, compared as stored text, with id descending as the
  // tie-breaker. Every match is loaded and sorted before paging.
  std::sort(hits.begin(), hits.end(), [](const SearchHit& a, const SearchHit& b) {
    if (a.session.time_updated != b.session.time_updated)
      return a.session.time_updated > b.session.time_updated;
    return a.session.id > b.session.id;
  });
  // Negative offsets and limits count as 0. With 25 hits, offset 20 and limit 10, hits 20–24 are
  // returned.
  std::size_t from = static_cast<std::size_t>(std::max(0LL, offset));
  if (from >= hits.size()) return {};
  std::size_t to = std::min(hits.size(), from + static_cast<std::size_t>(std::max(0LL, limit)));
  return {std::make_move_iterator(hits.begin() + static_cast<std::ptrdiff_t>(from)),
          std::make_move_iterator(hits.begin() + static_cast<std::ptrdiff_t>(to))};
}

void update_session_title(SQLite::Database& db, const std::string& session_id,
                          const std::string& title) {
  auto kept = storage::kept_statement(db, "UPDATE session SET title = ?, time_updated = ? WHERE id = ?");
  SQLite::Statement& q = *kept;
  q.bind(1, title);
  q.bind(2, storage::now_utc());
  q.bind(3, session_id);
  q.exec();
}

std::optional<SessionRow> update_session(SQLite::Database& db, const std::string& session_id,
                                         const SessionChanges& changes) {
  // Column names come from this fixed list; every value is bound.
  std::string sql = "UPDATE session SET time_updated = ?";
  if (changes.title) sql += ", title = ?";
  if (changes.directory) sql += ", directory = ?";
  if (changes.time_archived) sql += ", time_archived = ?";
  if (changes.permission) sql += ", permission = ?";
  sql += " WHERE id = ?";
  SQLite::Statement q(db, sql);
  int i = 1;
  q.bind(i++, storage::now_utc());
  if (changes.title) q.bind(i++, *changes.title);
  if (changes.directory) q.bind(i++, *changes.directory);
  if (changes.time_archived) q.bind(i++, *changes.time_archived);
  // permission is stored as dumped JSON text.
  if (changes.permission) q.bind(i++, dump(*changes.permission));
  q.bind(i++, session_id);
  // No row with this id gives nullopt rather than a row.
  if (q.exec() == 0) return std::nullopt;
  return get_session(db, session_id);
}

bool delete_session(SQLite::Database& db, const std::string& session_id) {
  SQLite::Statement q(db, "DELETE FROM session WHERE id = ?");
  q.bind(1, session_id);
  return q.exec() > 0;
}

std::optional<MessageWithParts> get_message_with_parts(SQLite::Database& db,
                                                       const std::string& session_id,
                                                       const std::string& message_id) {
  auto message = get_message(db, message_id);
  // A message belonging to another session is treated as not found.
  if (!message || message->session_id != session_id) return std::nullopt;
  MessageWithParts out{std::move(*message), {}};
  SQLite::Statement q(db, std::string("SELECT ") + kPartColumns +
                              " FROM part WHERE message_id = ? ORDER BY time_created, rowid");
  q.bind(1, message_id);
  while (q.executeStep()) out.parts.push_back(read_part(q));
  return out;
}

MessageRow create_message(SQLite::Database& db, const std::string& session_id, const json& data) {
  MessageRow m;
  m.id = generate_ulid();
  m.session_id = session_id;
  // Non-object data is stored as {}; the new id is a ULID, and both timestamps are equal.
  m.data = data.is_object() ? data : json::object();
  m.time_created = m.time_updated = storage::now_utc();
  insert_row(db, "INSERT INTO message (id, session_id, data, time_created, time_updated) VALUES (?, ?, ?, ?, ?)",
             {m.id, m.session_id, dump(m.data), m.time_created, m.time_updated});
  return m;
}

PartRow create_part(SQLite::Database& db, const std::string& message_id,
                    const std::string& session_id, const nlohmann::ordered_json& data,
                    const std::optional<std::string>& part_id) {
  PartRow p;
  // An absent or empty part_id gets a fresh ULID.
  p.id = part_id && !part_id->empty() ? *part_id : generate_ulid();
  p.message_id = message_id;
  p.session_id = session_id;
  p.data = data.is_object() ? json(data) : json::object();
  // The stored text is dumped from the ordered JSON, so key order is kept on disk, while p.data
  // holds an unordered copy.
  std::string text = data.is_object() ? dump(data) : "{}";
  p.time_created = p.time_updated = storage::now_utc();
  insert_row(db,
             "INSERT INTO part (id, message_id, session_id, data, time_created, time_updated) "
             "VALUES (?, ?, ?, ?, ?, ?)",
             {p.id, p.message_id, p.session_id, text, p.time_created, p.time_updated});
  return p;
}

bool write_part_data(SQLite::Database& db, const std::string& part_id, const nlohmann::ordered_json& data) {
  auto kept = storage::kept_statement(db, "UPDATE part SET data = ?, time_updated = ? WHERE id = ?");
  SQLite::Statement& q = *kept;
  q.bind(1, data.is_object() ? dump(data) : std::string("{}"));
  q.bind(2, storage::now_utc());
  q.bind(3, part_id);
  // This returns false when no part has this id.
  return q.exec() > 0;
}

std::optional<PartRow> update_part_data(SQLite::Database& db, const std::string& part_id,
                                        const nlohmann::ordered_json& data) {
  if (!write_part_data(db, part_id, data)) return std::nullopt;
  return get_part(db, part_id);
}

bool delete_part(SQLite::Database& db, const std::string& part_id) {
  auto kept = storage::kept_statement(db, "DELETE FROM part WHERE id = ?");
  SQLite::Statement& q = *kept;
  q.bind(1, part_id);
  return q.exec() > 0;
}

// Each assistant message with no step-finish part but with a streaming part or a running tool part
// is closed. The streaming flag is removed, a streaming part with empty text is deleted, and a
// running tool is marked as an error with output "Interrupted by restart". An aborted step-finish
// is then added, so the message no longer matches on a later run. The return value is the number
// of messages closed.
int close_interrupted_messages(SQLite::Database& db) {
  // A step settles its live parts ("streaming": true) and its tool parts before it ends, so a
  // message that still holds one, without a step-finish part, was cut off.
  SQLite::Statement q(db,
                      "SELECT m.id, m.session_id FROM message m "
                      "WHERE json_extract(m.data, '$.role') = 'assistant' "
                      "AND NOT EXISTS (SELECT 1 FROM part p WHERE p.message_id = m.id "
                      "  AND json_extract(p.data, '$.type') = 'step-finish') "
                      "AND EXISTS (SELECT 1 FROM part p WHERE p.message_id = m.id "
                      "  AND (json_extract(p.data, '$.streaming') = 1 OR "
                      "       (json_extract(p.data, '$.type') = 'tool' AND "
                      "        json_extract(p.data, '$.state.status') = 'running')))");
  // Ids are collected before any row is changed, so no write happens while the select is still
  // stepping.
  std::vector<std::pair<std::string, std::string>> cut;
  while (q.executeStep()) cut.emplace_back(q.getColumn(0).getString(), q.getColumn(1).getString());
  for (const auto& [message_id, session_id] : cut) {
    SQLite::Statement parts(db, "SELECT id, data FROM part WHERE message_id = ? ORDER BY time_created, rowid");
    parts.bind(1, message_id);
    // Ordered, so that the tool inputs keep the order they were stored in.
    std::vector<std::pair<std::string, nlohmann::ordered_json>> docs;
    while (parts.executeStep()) {
      auto doc = json_text::parse_or_discard<nlohmann::ordered_json>(
          parts.getColumn(1).isNull() ? std::string("{}") : parts.getColumn(1).getString());
      docs.emplace_back(parts.getColumn(0).getString(), doc.is_object() ? doc : nlohmann::ordered_json::object());
    }
    for (auto& [id, doc] : docs) {
      if (doc.contains("streaming")) {
        doc.erase("streaming");
        if (doc.value("text", "").empty()) {
          delete_part(db, id);
          continue;
        }
        update_part_data(db, id, doc);
      } else if (doc.value("type", "") == "tool" && doc.contains("state") && doc["state"].is_object() &&
                 doc["state"].value("status", "") == "running") {
        // Only status and output are set; the tool's other state fields, such as its input, are
        // kept.
        doc["state"]["status"] = "error";
        doc["state"]["output"] = "Interrupted by restart";
        update_part_data(db, id, doc);
      }
    }
    // The closing part is created now, so it sorts after the message's existing parts.
    create_part(db, message_id, session_id,
                nlohmann::ordered_json{{"type", "step-finish"},
                                       {"reason", "aborted"},
                                       {"tokens", nlohmann::ordered_json::object()},
                                       {"cost", 0.0}});
  }
  return static_cast<int>(cut.size());
}

std::vector<UploadFile> collect_session_uploads(SQLite::Database& db,
                                                const std::string& session_id) {
  SQLite::Statement q(db,
                      "SELECT data FROM part WHERE session_id = ? "
                      "AND json_extract(data, '$.type') = 'file' ORDER BY time_created, rowid");
  q.bind(1, session_id);
  return uploads_of(q);
}

int delete_unreferenced_uploads(SQLite::Database& db, const std::vector<UploadFile>& files) {
  auto logger = log::get("session");
  const std::string uploads = resolve_path(storage::uploads_dir().string());
  // Each path is handled once; done skips duplicates even after a failure.
  std::set<std::string> done;
  int removed = 0;
  for (const auto& f : files) {
    if (!done.insert(f.path).second) continue;
    // Only files of the upload store; a path elsewhere is the user's own file.
    std::string resolved = resolve_path(f.path);
    // Only a file resolving strictly inside the uploads directory is removed, never the directory
    // itself.
    if (!is_within(resolved, uploads) || resolved == uploads) continue;
    // If any remaining file part still names this path, the file is kept, so callers must delete
    // their parts before calling this.
    SQLite::Statement still(db,
                            "SELECT 1 FROM part WHERE json_extract(data, '$.type') = 'file' "
                            "AND json_extract(data, '$.path') = ? LIMIT 1");
    still.bind(1, f.path);
    if (still.executeStep()) continue;
    std::error_code ec;
    // A removal error is logged and skipped. A file already gone still has its hash entry removed
    // but is not counted.
    bool existed = fs::remove(resolved, ec);  // a file already gone is fine
    if (ec) {
      logger->warn("Failed to delete upload file: {}", f.path);
      continue;
    }
    storage::remove_from_hash_index(f.content_hash);
    if (existed) ++removed;
  }
  return removed;
}

DeletedMessages delete_messages_after(SQLite::Database& db, const std::string& session_id,
                                      const std::string& after_message_id) {
  // Messages after the anchor, by (time_created, rowid), are deleted; the anchor itself is kept. A
  // missing anchor, or one in another session, throws NotFoundError.
  SQLite::Statement anchor(
      db, "SELECT rowid, time_created FROM message WHERE id = ? AND session_id = ?");
  anchor.bind(1, after_message_id);
  anchor.bind(2, session_id);
  if (!anchor.executeStep())
    throw NotFoundError("Message " + after_message_id + " not found in session " + session_id);
  const int64_t rowid = anchor.getColumn(0).getInt64();
  const std::string created = anchor.getColumn(1).getString();

  // The numbered parameters let the three statements below reuse one subquery. Equal timestamps
  // are ordered by rowid, so messages created in the same instant compare by insertion order.
  const std::string later =
      "SELECT id FROM message WHERE session_id = ?1 AND (time_created > ?2 OR "
      "(time_created = ?2 AND rowid > ?3))";
  DeletedMessages out;
  {
    // Upload files are read before the parts are deleted, since the parts that name them are gone
    // afterward.
    SQLite::Statement q(db,
                        "SELECT data FROM part WHERE json_extract(data, '$.type') = 'file' "
                        "AND message_id IN (" +
                            later + ") ORDER BY time_created, rowid");
    q.bind(1, session_id);
    q.bind(2, created);
    q.bind(3, rowid);
    out.uploads = uploads_of(q);
  }
  {
    SQLite::Statement q(db, "DELETE FROM part WHERE message_id IN (" + later + ")");
    q.bind(1, session_id);
    q.bind(2, created);
    q.bind(3, rowid);
    q.exec();
  }
  {
    SQLite::Statement q(db, "DELETE FROM message WHERE id IN (" + later + ")");
    q.bind(1, session_id);
    q.bind(2, created);
    q.bind(3, rowid);
    // count is the number of messages deleted, not parts.
    out.count = q.exec();
  }
  return out;
}

void update_message_text(SQLite::Database& db, const std::string& message_id,
                         const std::string& text) {
  // The first text part is replaced by a document holding only type and text, so any other fields
  // of that part are dropped. If no text part exists, one is created.
  const json doc = {{"type", "text"}, {"text", text}};
  SQLite::Statement q(db,
                      "SELECT id FROM part WHERE message_id = ? AND json_extract(data, '$.type') = "
                      "'text' ORDER BY time_created, rowid LIMIT 1");
  q.bind(1, message_id);
  if (q.executeStep()) {
    update_part_data(db, q.getColumn(0).getString(), doc);
    return;
  }
  auto message = get_message(db, message_id);
  if (!message) throw NotFoundError("Message " + message_id + " not found");
  create_part(db, message_id, message->session_id, doc);
}

void update_message_file_parts(SQLite::Database& db, const std::string& message_id,
                               const std::string& session_id, const json& attachments) {
  // Every file part is removed first. A non-array attachments value therefore just clears them,
  // and each object in an array adds one new part.
  SQLite::Statement del(db,
                        "DELETE FROM part WHERE message_id = ? AND json_extract(data, '$.type') = "
                        "'file'");
  del.bind(1, message_id);
  del.exec();
  if (!attachments.is_array()) return;
  for (const auto& a : attachments) {
    if (!a.is_object()) continue;
    // An absent or null field takes the fallback: source defaults to "uploaded" and content_hash
    // to null.
    auto field = [&](const char* key, json fallback) {
      auto it = a.find(key);
      return it == a.end() || it->is_null() ? fallback : *it;
    };
    json doc = {{"type", "file"},
                {"file_id", field("file_id", "")},
                {"name", field("name", "")},
                {"path", field("path", "")},
                {"size", field("size", 0)},
                {"mime_type", field("mime_type", "")},
                {"source", field("source", "uploaded")},
                {"content_hash", field("content_hash", nullptr)}};
    create_part(db, message_id, session_id, doc);
  }
}

long long count_messages(SQLite::Database& db, const std::string& session_id) {
  SQLite::Statement q(db, "SELECT COUNT(*) FROM message WHERE session_id = ?");
  q.bind(1, session_id);
  q.executeStep();
  return q.getColumn(0).getInt64();
}

MessagePage get_messages(SQLite::Database& db, const std::string& session_id,
                         std::optional<long long> limit, long long offset) {
  MessagePage page;
  page.total = count_messages(db, session_id);
  // A negative offset with a limit asks for the last page: with 50 messages and a limit of 20,
  // offset becomes 30. A negative offset without a limit becomes 0.
  if (limit && offset < 0) offset = std::max(0LL, page.total - *limit);
  if (offset < 0) offset = 0;
  page.offset = offset;

  std::string window = "SELECT id FROM message WHERE session_id = ?1 ORDER BY time_created, rowid";
  // SQLite needs LIMIT before OFFSET, so an offset without a limit uses LIMIT -1, which means no
  // limit.
  if (limit)
    window += " LIMIT ?2 OFFSET ?3";
  else if (offset)
    window += " LIMIT -1 OFFSET ?3";
  {
    SQLite::Statement q(db, std::string("SELECT ") + kMessageColumns + " FROM message WHERE id IN (" + window +
                                ") ORDER BY time_created, rowid");
    q.bind(1, session_id);
    // A negative limit is clamped to 0, which gives an empty page.
    if (limit) q.bind(2, static_cast<int64_t>(std::max(0LL, *limit)));
    if (limit || offset) q.bind(3, static_cast<int64_t>(offset));
    while (q.executeStep()) page.messages.push_back({read_message(q), {}});
  }
  // The total is still filled in for an empty page.
  if (page.messages.empty()) return page;
  std::unordered_map<std::string, std::size_t> at;
  for (std::size_t i = 0; i < page.messages.size(); ++i) at[page.messages[i].message.id] = i;
  // Parts are selected with the same window, so only the page's messages' parts are read. at
  // places each part under its message in creation order.
  SQLite::Statement q(db, std::string("SELECT ") + kPartColumns + " FROM part WHERE message_id IN (" + window +
                              ") ORDER BY time_created, rowid");
  q.bind(1, session_id);
  if (limit) q.bind(2, static_cast<int64_t>(std::max(0LL, *limit)));
  if (limit || offset) q.bind(3, static_cast<int64_t>(offset));
  while (q.executeStep()) {
    PartRow p = read_part(q);
    if (auto it = at.find(p.message_id); it != at.end())
      page.messages[it->second].parts.push_back(std::move(p));
  }
  return page;
}

json to_json(const SessionRow& s) {
  // Absent optionals become null, and stored timestamps are converted by storage::to_iso.
  auto opt = [](const auto& v) -> json {
    if (v) return *v;
    return nullptr;
  };
  auto time = [](const std::optional<std::string>& t) -> json {
    if (t) return storage::to_iso(*t);
    return nullptr;
  };
  return {{"id", s.id},
          {"project_id", opt(s.project_id)},
          {"parent_id", opt(s.parent_id)},
          {"slug", s.slug},
          {"directory", s.directory},
          {"title", s.title},
          {"version", s.version},
          {"summary_additions", opt(s.summary_additions)},
          {"summary_deletions", opt(s.summary_deletions)},
          {"summary_files", opt(s.summary_files)},
          {"summary_diffs", s.summary_diffs},
          {"permission", s.permission},
          {"time_created", storage::to_iso(s.time_created)},
          {"time_updated", storage::to_iso(s.time_updated)},
          {"time_compacting", time(s.time_compacting)},
          {"time_archived", time(s.time_archived)}};
}

json to_json(const PartRow& part) {
  // time_updated is not included in the part's JSON.
  return {{"id", part.id},
          {"message_id", part.message_id},
          {"session_id", part.session_id},
          {"time_created", storage::to_iso(part.time_created)},
          {"data", part.data.is_object() ? part.data : json::object()}};
}

json to_json(const MessageWithParts& m) {
  json parts = json::array();
  for (const auto& p : m.parts) parts.push_back(to_json(p));
  return {{"id", m.message.id},
          {"session_id", m.message.session_id},
          {"time_created", storage::to_iso(m.message.time_created)},
          {"data", m.message.data},
          {"parts", std::move(parts)}};
}

json to_json(const MessagePage& page) {
  json messages = json::array();
  for (const auto& m : page.messages) messages.push_back(to_json(m));
  return {{"total", page.total}, {"offset", page.offset}, {"messages", std::move(messages)}};
}

}  // namespace velmora::conversation
