// Which rows changed: every row that a connection of a storage::Database inserts, updates or
// deletes is noted, numbered in order, so that a reader who keeps something built from rows can
// look again at only the rows that changed since it last looked. Changes of transactions rolled
// back are noted too (the reader reads those rows again and finds them as they are).
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace SQLite {
class Database;
}

namespace velmora::storage {

class Database;

struct RowChange {
  std::string_view table;
  std::int64_t rowid = 0;
};

struct RowChanges {
  std::uint64_t database = 0;  // which Database noted them (never reused within the process)
  std::uint64_t made = 0;      // changes noted so far: the `since` of the next call
  bool complete = false;       // false: some changes after `since` are no longer kept
  std::vector<RowChange> rows;  // when complete, the changes after `since`, oldest first
};

// How many changes a journal keeps; a reader further behind starts over.
inline constexpr std::size_t kRowChangesKept = 16384;

// The changes of c's database after its change number `since`. Called inside a transaction,
// where no other connection can be writing, the answer is exact. None for a connection that no
// Database opened.
std::optional<RowChanges> row_changes_since(SQLite::Database& c, std::uint64_t since);

// Gives back the page-cache memory that the database's idle connections hold.
void release_connection_memory(Database& db);

}  // namespace velmora::storage
