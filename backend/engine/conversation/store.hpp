// The conversation store: sessions, their messages and the messages' parts. Every operation
// works inside the caller's transaction on an open connection:
//   co_await db->transaction([&](SQLite::Database& c) { return conversation::get_session(c, id); });
#pragma once
#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace SQLite {
class Database;
}

namespace velmora::conversation {

// "Message ... not found ..."; routes answer it as 404.
struct NotFoundError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct SessionRow {
  std::string id;
  std::optional<std::string> project_id;
  std::optional<std::string> parent_id;
  std::string slug;
  std::string directory = ".";
  std::string title = "New Session";
  std::string version = "0.0.1";
  std::optional<long long> summary_additions;
  std::optional<long long> summary_deletions;
  std::optional<long long> summary_files;
  nlohmann::json summary_diffs;  // null when unset
  nlohmann::json permission;     // list of rules, or null
  std::optional<std::string> time_compacting;
  std::optional<std::string> time_archived;
  std::string time_created;  // stored form, UTC
  std::string time_updated;
};

struct MessageRow {
  std::string id;
  std::string session_id;
  nlohmann::json data = nlohmann::json::object();  // the message document
  std::string time_created;
  std::string time_updated;
};

struct PartRow {
  std::string id;
  std::string message_id;
  std::string session_id;
  nlohmann::json data = nlohmann::json::object();  // the part document
  std::string time_created;
  std::string time_updated;
};

struct MessageWithParts {
  MessageRow message;
  std::vector<PartRow> parts;  // creation order
};

struct MessagePage {
  long long total = 0;                     // messages in the session
  long long offset = 0;                    // the offset actually used
  std::vector<MessageWithParts> messages;  // oldest first
};

struct SearchHit {
  SessionRow session;
  std::optional<std::string> snippet;  // none for a title match
};

// An uploaded file that a change is about to orphan.
struct UploadFile {
  std::string path;
  std::string content_hash;
};

struct NewSession {
  std::optional<std::string> id;  // a new ULID when absent
  std::optional<std::string> project_id;
  std::optional<std::string> directory;  // "." when absent
  std::optional<std::string> title;      // "New Session" when absent
  std::optional<std::string> parent_id;
};

SessionRow create_session(SQLite::Database& db, const NewSession& fields = {});
std::optional<SessionRow> get_session(SQLite::Database& db, const std::string& session_id);
// Top-level sessions (no parent), newest first; archived ones included.
std::vector<SessionRow> list_sessions(SQLite::Database& db, long long limit = 50,
                                      long long offset = 0,
                                      const std::optional<std::string>& project_id = std::nullopt);
// Unarchived top-level sessions whose title or text parts contain `query`, newest update first.
std::vector<SearchHit> search_sessions(SQLite::Database& db, const std::string& query,
                                       long long limit = 20, long long offset = 0);
void update_session_title(SQLite::Database& db, const std::string& session_id,
                          const std::string& title);

// The changes of PATCH /api/sessions/{id}: an absent field keeps the stored value.
struct SessionChanges {
  std::optional<std::string> title;
  std::optional<std::string> directory;
  std::optional<std::string> time_archived;  // stored form, UTC
  std::optional<nlohmann::json> permission;  // list of rule objects
};
// Writes the given fields and time_updated; the row as stored afterwards, or none.
std::optional<SessionRow> update_session(SQLite::Database& db, const std::string& session_id,
                                         const SessionChanges& changes);
// Deletes the session with its messages, their parts and its to-do rows (the foreign keys
// cascade); sub-agent sessions naming it as parent stay. False when there was no such row.
bool delete_session(SQLite::Database& db, const std::string& session_id);
// The message with its parts, when it exists and belongs to the session.
std::optional<MessageWithParts> get_message_with_parts(SQLite::Database& db,
                                                       const std::string& session_id,
                                                       const std::string& message_id);

MessageRow create_message(SQLite::Database& db, const std::string& session_id,
                          const nlohmann::json& data);
// Part documents are stored with their keys in the order given (tool arguments as the model
// wrote them); a plain json document has them sorted.
PartRow create_part(SQLite::Database& db, const std::string& message_id,
                    const std::string& session_id, const nlohmann::ordered_json& data,
                    const std::optional<std::string>& part_id = std::nullopt);
// Replaces the whole document; none when the part does not exist.
std::optional<PartRow> update_part_data(SQLite::Database& db, const std::string& part_id,
                                        const nlohmann::ordered_json& data);
// The same without reading the row back; false when the part does not exist.
bool write_part_data(SQLite::Database& db, const std::string& part_id, const nlohmann::ordered_json& data);
// Deletes one part; false when there was none.
bool delete_part(SQLite::Database& db, const std::string& part_id);
// Closes the replies that an earlier process left unfinished (it was killed while a step
// streamed or a tool ran): their text and reasoning parts keep what was stored, running tools
// become errors "Interrupted by restart", and the step ends with a step-finish part whose reason
// is "aborted", as an interrupted generation's does. Returns how many replies it closed.
int close_interrupted_messages(SQLite::Database& db);

// Uploaded files are removed in two halves, so that a file goes only once the change that
// dropped its parts has been committed: collect inside the transaction (before the rows go),
// then call delete_unreferenced_uploads after the commit.
std::vector<UploadFile> collect_session_uploads(SQLite::Database& db,
                                                const std::string& session_id);
// Deletes each file that lies inside `data/uploads` and that no stored part refers to any more,
// and drops its digest from the upload index. Returns how many files were removed.
int delete_unreferenced_uploads(SQLite::Database& db, const std::vector<UploadFile>& files);

struct DeletedMessages {
  int count = 0;
  std::vector<UploadFile> uploads;  // for delete_unreferenced_uploads after the commit
};
// Deletes the session's messages created after `after_message_id`, with their parts.
// Throws NotFoundError when that message is missing or belongs to another session.
DeletedMessages delete_messages_after(SQLite::Database& db, const std::string& session_id,
                                      const std::string& after_message_id);
// The first text part becomes {"type": "text", "text": text}; a message without one gets one.
// Throws NotFoundError when the message does not exist.
void update_message_text(SQLite::Database& db, const std::string& message_id,
                         const std::string& text);
// Replaces the message's file parts by one per attachment (their files stay on disk).
void update_message_file_parts(SQLite::Database& db, const std::string& message_id,
                               const std::string& session_id, const nlohmann::json& attachments);

long long count_messages(SQLite::Database& db, const std::string& session_id);
// All messages with their parts, oldest first; with a limit, a negative offset means the last
// page: max(0, total - limit).
MessagePage get_messages(SQLite::Database& db, const std::string& session_id,
                         std::optional<long long> limit = std::nullopt, long long offset = 0);

// API records of the session and messages routes (SessionResponse, PartResponse,
// MessageResponse, PaginatedMessages).
nlohmann::json to_json(const SessionRow& session);
nlohmann::json to_json(const PartRow& part);
nlohmann::json to_json(const MessageWithParts& message);
nlohmann::json to_json(const MessagePage& page);

}  // namespace velmora::conversation
