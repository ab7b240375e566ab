/*
 * Describes the seven tables once, as data, and turns that description into SQL: CREATE TABLE and
 * CREATE INDEX statements for tables that do not exist yet, and ALTER TABLE statements for columns
 * that an existing table lacks. create_all applies it at start-up inside transaction_sync. It
 * reads which tables exist, creates the missing ones with their indexes, gives existing ones the
 * lookup indexes and any missing columns, and adds the trigram index over text parts with its key
 * table and triggers when that index is absent. Every table is built by make, so each one starts
 * with id and ends with time_created and time_updated.
 */
#include "infra/storage/schema.hpp"

#include "core/log/log.hpp"
#include "infra/storage/database.hpp"

#include <algorithm>
#include <cctype>
#include <set>
#include <stdexcept>

namespace velmora::storage {
using json = nlohmann::json;

// The return after the switch is reached only for a value outside the five named enumerators.
std::string_view sql_type(ColumnType type) {
  switch (type) {
    case ColumnType::Varchar: return "VARCHAR";
    case ColumnType::Integer: return "INTEGER";
    case ColumnType::Boolean: return "BOOLEAN";
    case ColumnType::DateTime: return "DATETIME";
    case ColumnType::Json: return "JSON";
  }
  return "VARCHAR";
}

// Linear search in model order; nullptr when no column has that name.
const Column* Table::column(std::string_view n) const {
  for (const auto& c : columns)
    if (c.name == n) return &c;
  return nullptr;
}

namespace {

using T = ColumnType;

Column col(std::string name, ColumnType type, bool nullable, std::optional<json> def = std::nullopt) {
  Column c;
  c.name = std::move(name);
  c.type = type;
  c.nullable = nullable;
  c.default_value = std::move(def);
  return c;
}

// A foreign key is always a VARCHAR holding the other table's id; the ON DELETE CASCADE clause is
// added by create_table_sql.
Column fk(std::string name, std::string table, bool nullable) {
  Column c = col(std::move(name), T::Varchar, nullable);
  c.references = std::move(table);
  return c;
}

Column indexed(Column c) {
  c.indexed = true;
  return c;
}

// Marks every column of that name and does nothing when there is none.
void index_column(Table& t, std::string_view column) {
  for (auto& c : t.columns)
    if (c.name == column) c.indexed = true;
}

// The id column is always first, non-null and the primary key, and the two time stamps are always
// last and non-null; create_table_sql relies on these names for PRIMARY KEY (id) and the
// CURRENT_TIMESTAMP defaults.
Table make(std::string name, std::vector<Column> body) {
  Table t;
  t.name = std::move(name);
  Column id = col("id", T::Varchar, false);
  id.primary_key = true;
  t.columns.push_back(std::move(id));
  for (auto& c : body) t.columns.push_back(std::move(c));
  t.columns.push_back(col("time_created", T::DateTime, false));
  t.columns.push_back(col("time_updated", T::DateTime, false));
  return t;
}

// Tables are listed before any table that references them, and create_all creates them in this
// order. part.session_id is indexed but is not a foreign key, so deleting a session reaches its
// parts only through the cascade from message to part.
std::vector<Table> build_tables() {
  std::vector<Table> out;
  out.push_back(make("project", {col("name", T::Varchar, false), col("worktree", T::Varchar, false)}));
  out.push_back(make("session", {
      fk("project_id", "project", true),
      col("parent_id", T::Varchar, true),
      col("slug", T::Varchar, false, ""),
      col("directory", T::Varchar, false, "."),
      col("title", T::Varchar, false, "New Session"),
      col("version", T::Varchar, false, "0.0.1"),
      col("summary_additions", T::Integer, true),
      col("summary_deletions", T::Integer, true),
      col("summary_files", T::Integer, true),
      col("summary_diffs", T::Json, true),
      col("permission", T::Json, true),
      col("time_compacting", T::DateTime, true),
      col("time_archived", T::DateTime, true),
  }));
  // The conversation list pages through sessions newest first.
  index_column(out.back(), "time_created");
  out.push_back(make("message", {indexed(fk("session_id", "session", false)),
                                 col("data", T::Json, false, json::object())}));
  out.push_back(make("part", {indexed(fk("message_id", "message", false)),
                              indexed(col("session_id", T::Varchar, false)),
                              col("data", T::Json, false, json::object())}));
  out.push_back(make("todo", {
      fk("session_id", "session", false),
      col("content", T::Varchar, false),
      col("status", T::Varchar, false, "pending"),
      col("active_form", T::Varchar, false, ""),
      col("position", T::Integer, false, 0),
  }));
  out.push_back(make("scheduled_task", {
      col("name", T::Varchar, false),
      col("description", T::Varchar, false, ""),
      col("prompt", T::Varchar, false),
      col("schedule_config", T::Json, false),
      col("agent", T::Varchar, false, "build"),
      col("model", T::Varchar, true),
      col("workspace", T::Varchar, true),
      col("enabled", T::Boolean, false, true),
      col("template_id", T::Varchar, true),
      col("last_run_at", T::DateTime, true),
      col("last_run_status", T::Varchar, true),
      col("last_session_id", T::Varchar, true),
      indexed(col("next_run_at", T::DateTime, true)),
      col("run_count", T::Integer, false, 0),
      col("timeout_seconds", T::Integer, false, 1800),
      // Created or last changed by a phone through the remote-access guard: its scheduled runs
      // follow the remote approval mode.
      col("remote", T::Boolean, false, false),
  }));
  out.push_back(make("task_run", {
      indexed(fk("task_id", "scheduled_task", false)),
      col("session_id", T::Varchar, true),
      col("status", T::Varchar, false, "pending"),
      col("error_message", T::Varchar, true),
      col("started_at", T::DateTime, true),
      col("finished_at", T::DateTime, true),
      col("triggered_by", T::Varchar, false, "schedule"),
  }));
  return out;
}

std::string quote_ident(std::string_view name) { return "\"" + std::string(name) + "\""; }

// Doubles each single quote, so it's becomes 'it''s'.
std::string sql_text_literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "''";
    else out += c;
  }
  return out + "'";
}

// Only the haystack is upper-cased, so the needle must already be upper case: ("varchar", "CHAR")
// is a match.
bool contains_ci(std::string_view hay, std::string_view needle) {
  std::string h(hay);
  std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return std::toupper(c); });
  return h.find(needle) != std::string::npos;
}

}  // namespace

// Built on the first call; a function-local static is initialised once even when several threads
// call it.
const std::vector<Table>& tables() {
  static const std::vector<Table> all = build_tables();
  return all;
}

const Table& table(std::string_view name) {
  for (const auto& t : tables())
    if (t.name == name) return t;
  throw std::invalid_argument("unknown table " + std::string(name));
}

// Writes no default_value, because the data layer applies those on insert. For project, the result
// holds id VARCHAR NOT NULL, name, worktree, the two DATETIME NOT NULL DEFAULT (CURRENT_TIMESTAMP)
// columns and then PRIMARY KEY (id); a table with references also gets one FOREIGN KEY line per
// referencing column.
std::string create_table_sql(const Table& t) {
  std::string sql = "CREATE TABLE " + quote_ident(t.name) + " (\n";
  std::vector<std::string> parts;
  for (const auto& c : t.columns) {
    std::string line = "\t" + c.name + " " + std::string(sql_type(c.type));
    if (!c.nullable) line += " NOT NULL";
    if (c.name == "time_created" || c.name == "time_updated") line += " DEFAULT (CURRENT_TIMESTAMP)";
    parts.push_back(line);
  }
  parts.push_back("\tPRIMARY KEY (id)");
  for (const auto& c : t.columns)
    if (c.references)
      parts.push_back("\tFOREIGN KEY(" + c.name + ") REFERENCES " + *c.references +
                      " (id) ON DELETE CASCADE");
  // Every part except the last is followed by a comma.
  for (std::size_t i = 0; i < parts.size(); ++i) sql += parts[i] + (i + 1 < parts.size() ? ",\n" : "\n");
  return sql + ")";
}

// Names follow ix_<table>_<column>, for example ix_message_session_id. create_all uses the same
// names for its lookup indexes, so CREATE INDEX IF NOT EXISTS finds these on databases that
// already have them.
std::vector<std::string> create_index_sql(const Table& t) {
  std::vector<std::string> out;
  for (const auto& c : t.columns)
    if (c.indexed)
      out.push_back("CREATE INDEX " + quote_ident("ix_" + t.name + "_" + c.name) + " ON " +
                    quote_ident(t.name) + " (" + c.name + ")");
  return out;
}

// Existing rows take the default, and the statement adds no NOT NULL. A boolean becomes 1 or 0, a
// number is written as is, and a string is quoted. Any other JSON value is dumped and quoted, so
// {} becomes '{}'. A nullable column without a default gets NULL. Otherwise the default is '' when
// the type contains CHAR or TEXT and 0 when it does not: a missing worktree gets DEFAULT '', and a
// missing DATETIME such as time_created gets DEFAULT 0.
std::string add_column_sql(const Table& t, const Column& c) {
  std::string type(sql_type(c.type));
  std::string def;
  if (c.default_value) {
    const json& v = *c.default_value;
    if (v.is_boolean()) def = v.get<bool>() ? "DEFAULT 1" : "DEFAULT 0";
    else if (v.is_number()) def = "DEFAULT " + v.dump();
    else if (v.is_string()) def = "DEFAULT " + sql_text_literal(v.get<std::string>());
    else def = "DEFAULT " + sql_text_literal(v.dump());  // a JSON document default, e.g. '{}'
  } else if (c.nullable) {
    def = "DEFAULT NULL";
  } else {
    def = contains_ci(type, "CHAR") || contains_ci(type, "TEXT") ? "DEFAULT ''" : "DEFAULT 0";
  }
  return "ALTER TABLE " + quote_ident(t.name) + " ADD COLUMN " + quote_ident(c.name) + " " + type +
         " " + def;
}

namespace {
// Indexes that tables of older databases lack: without them a conversation's messages and parts
// are found by scanning every row, deleting a conversation scans the parts once per message, and
// each page of the conversation list sorts every session.
constexpr std::pair<const char*, const char*> kLookupIndexes[] = {
    {"message", "session_id"}, {"part", "message_id"}, {"session", "time_created"}};
// The texts of text parts in a trigram index, so that a search reads only the parts that may
// hold the query instead of parsing every document. The index keeps no copy of the texts; its
// keys come from a table of their own because a part's rowid may change (VACUUM renumbers
// tables without an INTEGER PRIMARY KEY). Triggers keep it in step with every writer of the
// file. Its shadow tables and the key table are named "part_text_*".
std::string is_text_part(const std::string& doc) {
  // json_extract raises an error on malformed JSON. The json_valid guard makes an invalid document
  // count as not a text part, so the insert or update that fired the trigger still succeeds.
  return "CASE WHEN json_valid(" + doc + ") THEN json_extract(" + doc +
         ", '$.type') = 'text' ELSE 0 END";
}

// A contentless fts5 table forgets an entry only through the 'delete' command with the rowid and
// the text it was indexed with, taken here from old.data. A part without a key row yields no rows,
// so nothing is deleted for it.
constexpr const char* kForgetOld =
    "INSERT INTO part_text_index (part_text_index, rowid, text) "
    "SELECT 'delete', ref, json_extract(old.data, '$.text') FROM part_text_ref "
    "WHERE part_id = old.id; "
    "DELETE FROM part_text_ref WHERE part_id = old.id; ";
// Without recursive triggers a REPLACE drops a row without its delete trigger: the key is then
// taken anew and the entry of the dropped row, left without a key, is never found.
constexpr const char* kIndexNew =
    "INSERT INTO part_text_index (rowid, text) "
    "SELECT ref, json_extract(new.data, '$.text') FROM part_text_ref WHERE part_id = new.id; ";

// Order matters. The key table and the fts5 table come first. Keys are then given to the existing
// text parts in rowid order, and their texts are indexed. The triggers are created last, so the
// backfill is not indexed twice. The update trigger fires only when id or data change: it forgets
// the old entry and gives a key only when the new data is a text part.
std::vector<std::string> text_index_sql() {
  return {
      "CREATE TABLE part_text_ref (ref INTEGER PRIMARY KEY, part_id VARCHAR NOT NULL UNIQUE)",
      "CREATE VIRTUAL TABLE part_text_index USING fts5(text, content='', tokenize='trigram')",
      "INSERT INTO part_text_ref (part_id) SELECT id FROM part WHERE " + is_text_part("data") +
          " ORDER BY rowid",
      "INSERT INTO part_text_index (rowid, text) SELECT r.ref, json_extract(p.data, '$.text') "
      "FROM part_text_ref r JOIN part p ON p.id = r.part_id",
      "CREATE TRIGGER part_text_insert AFTER INSERT ON part WHEN " + is_text_part("new.data") +
          " BEGIN INSERT OR REPLACE INTO part_text_ref (part_id) VALUES (new.id); " + kIndexNew +
          "END",
      std::string("CREATE TRIGGER part_text_delete AFTER DELETE ON part BEGIN ") + kForgetOld +
          "END",
      std::string("CREATE TRIGGER part_text_update AFTER UPDATE OF id, data ON part BEGIN ") +
          kForgetOld + "INSERT OR REPLACE INTO part_text_ref (part_id) SELECT new.id WHERE " +
          is_text_part("new.data") + "; " + kIndexNew + "END",
  };
}

}  // namespace

void Database::create_all() {
  auto logger = log::get("storage");
  transaction_sync([&](SQLite::Database& db) {
    std::set<std::string> existing;
    {
      // Virtual tables and fts5 shadow tables are also listed with type 'table'; this is how the
      // text index is detected further down.
      SQLite::Statement q(db, "SELECT name FROM sqlite_master WHERE type = 'table'");
      while (q.executeStep()) existing.insert(q.getColumn(0).getString());
    }
    for (const auto& t : tables()) {
      // A table created here already has every column and index, so the migration steps are
      // skipped for it.
      if (!existing.count(t.name)) {
        db.exec(create_table_sql(t));
        for (const auto& ix : create_index_sql(t)) db.exec(ix);
        continue;
      }
      // IF NOT EXISTS makes this a no-op on every start after the first one on an older database.
      for (const auto& [table_name, column] : kLookupIndexes)
        if (t.name == table_name)
          db.exec("CREATE INDEX IF NOT EXISTS " + quote_ident("ix_" + t.name + "_" + column) + " ON " +
                  quote_ident(t.name) + " (" + column + ")");
      // Columns an older version did not have; never dropped or changed.
      std::set<std::string> have;
      SQLite::Statement info(db, "SELECT name FROM pragma_table_info(?)");
      info.bind(1, t.name);
      while (info.executeStep()) have.insert(info.getColumn(0).getString());
      // Missing columns are appended in model order; columns that already exist are never altered.
      for (const auto& c : t.columns) {
        if (have.count(c.name)) continue;
        std::string stmt = add_column_sql(t, c);
        logger->info("Auto-migration: {}", stmt);
        db.exec(stmt);
      }
    }
    if (!existing.count("part_text_index")) {
      // existing is a snapshot taken before this pass, so the message is logged only when the part
      // table was there already, not for a part table created just above.
      if (existing.count("part")) logger->info("Auto-migration: indexing the texts of text parts");
      for (const auto& stmt : text_index_sql()) db.exec(stmt);
    }
  });
}

}  // namespace velmora::storage
