// The small generic repository operations on the tables of schema.hpp. A row is a JSON object
// of column values: VARCHAR and DATETIME as strings (times "YYYY-MM-DD HH:MM:SS.ffffff" UTC),
// INTEGER as numbers, BOOLEAN as true/false, JSON columns as JSON values, NULL as null.
// Table and column names come only from the fixed model; values are always bound parameters.
#pragma once
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace SQLite {
class Database;
}

namespace velmora::storage {
using json = nlohmann::json;

struct Condition {
  std::string column;
  std::string op = "=";  // one of =, !=, <, <=, >, >=, IS NULL, IS NOT NULL
  json value;
};

struct OrderBy {
  std::string column;
  bool descending = false;
};

struct GetAllOptions {
  long long limit = 100;
  long long offset = 0;
  std::vector<OrderBy> order;
  std::vector<Condition> conditions;
};

std::optional<json> get_by_id(SQLite::Database& db, std::string_view table, std::string_view id);
std::vector<json> get_all(SQLite::Database& db, std::string_view table, const GetAllOptions& options = {});
// Inserts the row: a new ULID when it has no id, the data layer's defaults for absent columns,
// both time stamps set to now. Returns the row as stored.
json create(SQLite::Database& db, std::string_view table, json row);
// Sets the given columns (and time_updated); the row as stored afterwards, or none.
std::optional<json> update_by_id(SQLite::Database& db, std::string_view table, std::string_view id,
                                 const json& changes);
// Deletes the row and what the foreign keys cascade; false when there was no such row.
bool delete_by_id(SQLite::Database& db, std::string_view table, std::string_view id);

}  // namespace velmora::storage
