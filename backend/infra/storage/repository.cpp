/*
 * Reads, lists, inserts, updates and deletes rows of any schema table by name, with each row as a
 * JSON object keyed by column name. Each function looks up the Table with table(), builds the SQL
 * from the table's quoted column names, binds values by column type through bind_value and turns
 * result rows back into JSON through read_row. Column names from callers are checked against the
 * table before they enter the SQL, list conditions use only a fixed set of operators, and values
 * always go in as bound parameters. Each function runs on the connection it is given and opens no
 * transaction of its own.
 */
#include "infra/storage/repository.hpp"

#include "infra/storage/database.hpp"
#include "infra/storage/schema.hpp"
#include "core/ulid/ulid.hpp"
#include "core/json/json_parse.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <stdexcept>

namespace velmora::storage {
namespace {

// Serves both as a check and a lookup: an unknown name throws invalid_argument.
const Column& column_of(const Table& t, std::string_view name) {
  const Column* c = t.column(name);
  if (!c) throw std::invalid_argument("table " + t.name + " has no column " + std::string(name));
  return *c;
}

// JSON null binds SQL NULL for every type. Otherwise the column type picks the form: Json stores
// the dumped text and Boolean stores 0 or 1.
void bind_value(SQLite::Statement& st, int index, const Column& c, const json& v) {
  if (v.is_null()) {
    st.bind(index);
    return;
  }
  switch (c.type) {
    case ColumnType::Json:
      st.bind(index, v.dump());
      return;
    case ColumnType::Boolean:
      // true binds 1, and a number binds 1 unless it is 0.
      st.bind(index, v.is_boolean() ? (v.get<bool>() ? 1 : 0) : (v.get<long long>() != 0 ? 1 : 0));
      return;
    case ColumnType::Integer:
      // An integer binds as int64, 2.5 binds as a double, and a string binds as its text, so
      // mismatched values are not rejected here.
      if (v.is_number_integer()) st.bind(index, static_cast<int64_t>(v.get<long long>()));
      else if (v.is_number()) st.bind(index, v.get<double>());
      else st.bind(index, v.is_string() ? v.get<std::string>() : v.dump());
      return;
    case ColumnType::Varchar:
    case ColumnType::DateTime:
      st.bind(index, v.is_string() ? v.get<std::string>() : v.dump());
      return;
  }
}

// Undoes bind_value. Integer columns return whatever SQLite holds, so stored text comes back as a
// string.
json read_value(const Column& c, const SQLite::Column& v) {
  if (v.isNull()) return nullptr;
  switch (c.type) {
    case ColumnType::Json: {
      std::string text = v.getString();
      json parsed = json_text::parse_or_discard(text);
      // Stored text that is not valid JSON comes back as a JSON string instead of failing the
      // read.
      return parsed.is_discarded() ? json(text) : parsed;
    }
    case ColumnType::Boolean:
      // A stored integer is true when nonzero; stored text is true only when it is exactly "1".
      return v.isInteger() ? json(v.getInt64() != 0) : json(v.getString() == "1");
    case ColumnType::Integer:
      if (v.isInteger()) return v.getInt64();
      if (v.isFloat()) return v.getDouble();
      return v.getString();
    case ColumnType::Varchar:
    case ColumnType::DateTime:
      return v.getString();
  }
  return nullptr;
}

// Uses table order, which read_row relies on to map result index i to t.columns[i].
std::string select_list(const Table& t) {
  std::string s;
  for (const auto& c : t.columns) s += (s.empty() ? "" : ", ") + std::string("\"") + c.name + "\"";
  return s;
}

json read_row(const Table& t, SQLite::Statement& st) {
  json row = json::object();
  for (std::size_t i = 0; i < t.columns.size(); ++i)
    row[t.columns[i].name] = read_value(t.columns[i], st.getColumn(static_cast<int>(i)));
  return row;
}

// The operator is pasted into the SQL text, so only these exact strings pass.
bool allowed_op(const std::string& op) {
  static const char* ops[] = {"=", "!=", "<", "<=", ">", ">=", "IS NULL", "IS NOT NULL"};
  for (const char* o : ops)
    if (op == o) return true;
  return false;
}

}  // namespace

std::optional<json> get_by_id(SQLite::Database& db, std::string_view table_name, std::string_view id) {
  const Table& t = table(table_name);
  SQLite::Statement st(db, "SELECT " + select_list(t) + " FROM \"" + t.name + "\" WHERE id = ?");
  st.bind(1, std::string(id));
  // Takes only the first matching row; no row gives nullopt.
  if (!st.executeStep()) return std::nullopt;
  return read_row(t, st);
}

std::vector<json> get_all(SQLite::Database& db, std::string_view table_name, const GetAllOptions& o) {
  const Table& t = table(table_name);
  std::string sql = "SELECT " + select_list(t) + " FROM \"" + t.name + "\"";
  std::string where;
  for (const auto& c : o.conditions) {
    column_of(t, c.column);
    if (!allowed_op(c.op)) throw std::invalid_argument("unsupported condition " + c.op);
    where += (where.empty() ? " WHERE " : " AND ") + std::string("\"") + c.column + "\" " + c.op;
    // Operators starting with "IS" take no operand. The binding loop below skips the same ones, so
    // the placeholder numbers stay aligned.
    if (c.op.rfind("IS", 0) != 0) where += " ?";
  }
  sql += where;
  std::string order;
  for (const auto& ob : o.order) {
    column_of(t, ob.column);
    order += (order.empty() ? " ORDER BY " : ", ") + std::string("\"") + ob.column + "\"" +
             (ob.descending ? " DESC" : " ASC");
  }
  // The limit and offset are always bound, after the condition values.
  sql += order + " LIMIT ? OFFSET ?";
  SQLite::Statement st(db, sql);
  int i = 1;
  for (const auto& c : o.conditions)
    if (c.op.rfind("IS", 0) != 0) bind_value(st, i++, column_of(t, c.column), c.value);
  st.bind(i++, static_cast<int64_t>(o.limit));
  st.bind(i, static_cast<int64_t>(o.offset));
  std::vector<json> rows;
  while (st.executeStep()) rows.push_back(read_row(t, st));
  return rows;
}

json create(SQLite::Database& db, std::string_view table_name, json row) {
  const Table& t = table(table_name);
  if (!row.is_object()) throw std::invalid_argument("a row is a JSON object");
  for (const auto& [k, v] : row.items()) column_of(t, k);
  // A missing, null or empty-string id gets a new ULID.
  if (!row.contains("id") || row["id"].is_null() ||
      (row["id"].is_string() && row["id"].get<std::string>().empty()))
    row["id"] = generate_ulid();
  std::string now = now_utc();
  if (!row.contains("time_created") || row["time_created"].is_null()) row["time_created"] = now;
  if (!row.contains("time_updated") || row["time_updated"].is_null()) row["time_updated"] = now;
  for (const auto& c : t.columns)
    if (!row.contains(c.name) && c.default_value) row[c.name] = *c.default_value;
  std::string names, marks;
  std::vector<const Column*> cols;
  // Inserts only the columns present in the row, in table order.
  for (const auto& c : t.columns) {
    if (!row.contains(c.name)) continue;
    names += (names.empty() ? "" : ", ") + std::string("\"") + c.name + "\"";
    marks += marks.empty() ? "?" : ", ?";
    cols.push_back(&c);
  }
  SQLite::Statement st(db, "INSERT INTO \"" + t.name + "\" (" + names + ") VALUES (" + marks + ")");
  for (std::size_t i = 0; i < cols.size(); ++i)
    bind_value(st, static_cast<int>(i + 1), *cols[i], row[cols[i]->name]);
  st.exec();
  // Reads the row back so the caller sees what was stored, after read_value's conversions.
  return *get_by_id(db, t.name, row["id"].get<std::string>());
}

std::optional<json> update_by_id(SQLite::Database& db, std::string_view table_name,
                                 std::string_view id, const json& changes) {
  const Table& t = table(table_name);
  json set = changes;
  // The id cannot be changed. time_updated is always set, so a table without that column fails the
  // check below.
  set.erase("id");
  set["time_updated"] = now_utc();
  std::string assigns;
  std::vector<const Column*> cols;
  for (const auto& c : t.columns) {
    if (!set.contains(c.name)) continue;
    assigns += (assigns.empty() ? "" : ", ") + std::string("\"") + c.name + "\" = ?";
    cols.push_back(&c);
  }
  for (const auto& [k, v] : set.items()) column_of(t, k);
  SQLite::Statement st(db, "UPDATE \"" + t.name + "\" SET " + assigns + " WHERE id = ?");
  int i = 1;
  for (const Column* c : cols) bind_value(st, i++, *c, set[c->name]);
  st.bind(i, std::string(id));
  // exec returns the number of changed rows; 0 means no row has this id.
  if (st.exec() == 0) return std::nullopt;
  return get_by_id(db, t.name, id);
}

bool delete_by_id(SQLite::Database& db, std::string_view table_name, std::string_view id) {
  const Table& t = table(table_name);
  SQLite::Statement st(db, "DELETE FROM \"" + t.name + "\" WHERE id = ?");
  st.bind(1, std::string(id));
  // True only when a row was actually deleted.
  return st.exec() > 0;
}

}  // namespace velmora::storage
