// The seven tables of the database as data: table creation, the start-up column migration and
// the generic repository operations all read this one description.
#pragma once
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::storage {

enum class ColumnType { Varchar, Integer, Boolean, DateTime, Json };
// The SQL type name as table creation writes it.
std::string_view sql_type(ColumnType type);

struct Column {
  std::string name;
  ColumnType type;
  bool nullable = true;
  // A constant default applied by the data layer on insert (and used by the migration).
  std::optional<nlohmann::json> default_value;
  std::optional<std::string> references;  // "table" whose id this column names (ON DELETE CASCADE)
  bool indexed = false;                   // index ix_<table>_<column>
  bool primary_key = false;
};

struct Table {
  std::string name;
  std::vector<Column> columns;  // in model order
  const Column* column(std::string_view name) const;
};

// All tables in dependency order: project, session, message, part, todo, scheduled_task, task_run.
const std::vector<Table>& tables();
// The table of that name; throws std::invalid_argument for an unknown one.
const Table& table(std::string_view name);

// The CREATE TABLE statement of a table and its CREATE INDEX statements.
std::string create_table_sql(const Table& t);
std::vector<std::string> create_index_sql(const Table& t);
// The ALTER TABLE statement that adds a missing column (with the migration's default rule).
std::string add_column_sql(const Table& t, const Column& c);

}  // namespace velmora::storage
