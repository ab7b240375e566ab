#include "infra/storage/statement_cache.hpp"

#include <SQLiteCpp/Database.h>

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velmora::storage {

struct KeptStatement::Slot {
  std::unique_ptr<SQLite::Statement> statement;
  bool busy = false;
};

namespace {

// Enough for the fixed statements of the store; texts past it are prepared for each use.
constexpr std::size_t kKeptPerConnection = 64;

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// A connection is used by one thread at a time (its own), so its statements need no lock; the
// map of connections does.
struct Statements {
  std::unordered_map<std::string, std::shared_ptr<KeptStatement::Slot>, TextHash, std::equal_to<>> by_text;
};

std::mutex g_mu;
std::unordered_map<sqlite3*, std::shared_ptr<Statements>> g_statements;

std::shared_ptr<Statements> statements_of(sqlite3* handle) {
  std::lock_guard lock(g_mu);
  auto it = g_statements.find(handle);
  return it == g_statements.end() ? nullptr : it->second;
}

}  // namespace

KeptStatement::KeptStatement(SQLite::Statement* statement, std::shared_ptr<Slot> slot,
                             std::unique_ptr<SQLite::Statement> own)
    : statement_(statement), slot_(std::move(slot)), own_(std::move(own)) {}

KeptStatement::KeptStatement(KeptStatement&& other) noexcept
    : statement_(other.statement_), slot_(std::move(other.slot_)), own_(std::move(other.own_)) {
  other.statement_ = nullptr;
}

KeptStatement::~KeptStatement() {
  if (!slot_) return;
  statement_->tryReset();
  try {
    statement_->clearBindings();
  } catch (...) {
    // Never fails for a prepared statement; the next use binds what it needs anyway.
  }
  slot_->busy = false;
}

KeptStatement kept_statement(SQLite::Database& c, const char* sql) {
  if (auto statements = statements_of(c.getHandle())) {
    auto& by_text = statements->by_text;
    auto it = by_text.find(std::string_view(sql));
    if (it == by_text.end() && by_text.size() < kKeptPerConnection) {
      auto slot = std::make_shared<KeptStatement::Slot>();
      slot->statement = std::make_unique<SQLite::Statement>(c, sql);
      it = by_text.emplace(sql, std::move(slot)).first;
    }
    if (it != by_text.end() && !it->second->busy) {
      it->second->busy = true;
      return KeptStatement(it->second->statement.get(), it->second, nullptr);
    }
  }
  auto own = std::make_unique<SQLite::Statement>(c, sql);
  SQLite::Statement* statement = own.get();
  return KeptStatement(statement, nullptr, std::move(own));
}

void keep_statements_of(sqlite3* handle) {
  std::lock_guard lock(g_mu);
  g_statements[handle] = std::make_shared<Statements>();
}

void drop_statements_of(sqlite3* handle) {
  std::shared_ptr<Statements> gone;
  {
    std::lock_guard lock(g_mu);
    auto it = g_statements.find(handle);
    if (it == g_statements.end()) return;
    gone = std::move(it->second);
    g_statements.erase(it);
  }
}

}  // namespace velmora::storage
