// GET /api/fts/status, GET and POST /api/fts/index/{workspace:path}.
#include "api/router.hpp"
#include "domain/fts/index_manager.hpp"

namespace velmora::api {
using json = nlohmann::json;

namespace {
// A null pointer means full-text search is disabled. The index routes call this so that case
// becomes an HTTP 404 instead of a null dereference, while /api/fts/status reports "enabled":
// false instead.
IndexManager& manager_or_404(const std::shared_ptr<IndexManager>& index) {
  if (!index) throw http::HttpError(404, "FTS is not enabled");
  return *index;
}

// The workspace exactly as the client wrote it: the request path is normalised, which would
// merge the slash of an absolute workspace ("/api/fts/index//home/u/proj") into the prefix.
std::string workspace_of(const http::Request& req) {
  constexpr std::string_view kPrefix = "/api/fts/index/";
  // Example: the target "/api/fts/index//home/u/proj?session_id=a" is cut at the first '?', and
  // the part after the prefix, "/home/u/proj", is percent-decoded, which keeps the leading slash.
  std::string_view raw(req.target);
  raw = raw.substr(0, raw.find('?'));
  if (raw.substr(0, kPrefix.size()) == kPrefix)
    return http::checked_path(http::percent_decode(raw.substr(kPrefix.size())));
  // Used when the raw target does not start with the literal prefix; the router's already-split
  // "workspace" parameter is then taken instead.
  return http::checked_path(req.param("workspace"));
}

// Yields JSON null when the key is absent, so the GET answer always carries file_count and error
// even when the manager's status object omits them.
json value_or_null(const json& status, const char* key) {
  auto it = status.find(key);
  return it == status.end() ? json(nullptr) : *it;
}
}  // namespace

void register_fts_routes(http::Router& r, std::shared_ptr<IndexManager> index) {
  r.get("/api/fts/status", [index](http::Request&) -> asio::awaitable<http::Response> {
    auto& m = index;
    // Unlike the index routes, this one never fails when FTS is disabled: it reports both counts
    // as 0.
    co_return http::Response::json_body({{"enabled", m != nullptr},
                                         {"active_workspaces", m ? m->active_workspaces() : 0},
                                         {"active_sessions", m ? m->active_sessions() : 0}});
  });

  r.get("/api/fts/index/{workspace:path}", [index](http::Request& req) -> asio::awaitable<http::Response> {
    auto& m = manager_or_404(index);
    const std::string workspace = workspace_of(req);
    auto session = req.query_param("session_id");
    // Without a session_id the manager is not asked; the answer is a 200 with status "not_indexed"
    // and null fields.
    if (!session)
      co_return http::Response::json_body({{"workspace", workspace},
                                           {"session_id", nullptr},
                                           {"status", "not_indexed"},
                                           {"file_count", nullptr},
                                           {"error", nullptr}});
    json status = m.index_status(*session);
    json s = value_or_null(status, "status");
    co_return http::Response::json_body({{"workspace", workspace},
                                         {"session_id", *session},
                                         {"status", s.is_null() ? json("unknown") : s},
                                         {"file_count", value_or_null(status, "file_count")},
                                         {"error", value_or_null(status, "error")}});
  });

  r.post("/api/fts/index/{workspace:path}", [index](http::Request& req) -> asio::awaitable<http::Response> {
    auto manager = index;
    // The result is discarded: the call only throws 404 when FTS is disabled, after which
    // `manager` is known to be non-null.
    manager_or_404(index);
    std::string workspace = workspace_of(req);
    auto session = req.query_param("session_id");
    if (!session)
      co_return http::Response::json_body({{"workspace", workspace},
                                           {"session_id", nullptr},
                                           {"message", "session_id required for per-session indexing"}});
    co_await manager->ensure_index(workspace, *session);
    std::string message = "Indexing started in background";
    // The status is read after ensure_index; value() gives "" when the key is missing, which
    // leaves the default message.
    std::string now = manager->index_status(*session).value("status", "");
    // A session whose index already finished ("indexed") or failed ("error") is rebuilt, so a
    // repeated POST re-indexes rather than doing nothing.
    if (now == "indexed" || now == "error") {
      co_await manager->trigger_reindex(*session);
      message = "Re-indexing started";
    }
    co_return http::Response::json_body(
        {{"workspace", workspace}, {"session_id", *session}, {"message", message}});
  });
}

}  // namespace velmora::api
