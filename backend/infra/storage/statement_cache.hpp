// Prepared statements kept per connection of a storage::Database, so that the statements that
// every generation runs in each of its transactions are prepared once per connection instead of
// once per use (preparing costs as much as running most of them).
#pragma once
#include <SQLiteCpp/Statement.h>

#include <memory>

struct sqlite3;

namespace velmora::storage {

// One use of a kept statement: reset, with its bindings cleared, when the use ends. A statement
// already in use (a nested use of the same text) and the statements of a connection that no
// Database opened are prepared for this use alone.
class KeptStatement {
 public:
  KeptStatement(KeptStatement&& other) noexcept;
  KeptStatement& operator=(KeptStatement&&) = delete;
  ~KeptStatement();

  SQLite::Statement& operator*() const { return *statement_; }
  SQLite::Statement* operator->() const { return statement_; }

  struct Slot;  // a kept statement and whether it is in use

 private:
  friend KeptStatement kept_statement(SQLite::Database& c, const char* sql);
  KeptStatement(SQLite::Statement* statement, std::shared_ptr<Slot> slot,
                std::unique_ptr<SQLite::Statement> own);
  SQLite::Statement* statement_;
  std::shared_ptr<Slot> slot_;               // the kept one's place, when kept
  std::unique_ptr<SQLite::Statement> own_;  // one prepared for this use alone
};

// The connection's statement for `sql`, prepared on its first use.
KeptStatement kept_statement(SQLite::Database& c, const char* sql);

// Between a connection's opening and its closing (called by storage::Database): its kept
// statements are finalised before it closes.
void keep_statements_of(sqlite3* handle);
void drop_statements_of(sqlite3* handle);

}  // namespace velmora::storage
