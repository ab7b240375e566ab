// The files API under /api/files: previews, the system's open action, native dialogs, attach,
// ingest into the full-text index, uploads into the content-addressed store, and file search.
#include "api/router.hpp"
#include "common/utf8.hpp"
#include "common/base64.hpp"
#include "domain/files/file_search.hpp"
#include "domain/files/mime_types.hpp"
#include "domain/files/multipart.hpp"
#include "domain/files/platform.hpp"
#include "domain/fts/index_manager.hpp"
#include "core/async/async.hpp"
#include "core/log/log.hpp"
#include "infra/crypto/sha256.hpp"
#include "infra/storage/upload_index.hpp"
#include "domain/tool/support/process_output.hpp"
#include "core/ulid/ulid.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>

namespace velmora::api {
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {
auto files_log() { return log::get("files"); }

constexpr std::uintmax_t kMaxBinaryPreview = 52428800;
constexpr auto kDialogTimeout = std::chrono::seconds(300);

std::string resolved(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(fs::absolute(p), ec);
  return (ec ? fs::absolute(p) : r).string();
}

json file_metadata(const fs::path& path, const std::string& source,
                   const std::optional<std::string>& content_hash) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  std::string name = path.filename().string();
  return {{"file_id", generate_ulid()},
          {"name", name},
          {"path", resolved(path)},
          {"size", ec ? 0 : size},
          {"mime_type", files::guess_mime_type(name).value_or("application/octet-stream")},
          {"source", source},
          {"content_hash", content_hash ? json(*content_hash) : json(nullptr)}};
}

json body_or_empty(const http::Request& req) {
  if (req.body.find_first_not_of(" \t\r\n") == std::string::npos) return json::object();
  return http::object_body(req);
}

std::vector<std::string> string_list(const json& body, const std::string& field, bool required) {
  auto it = body.find(field);
  if (it == body.end() || it->is_null()) {
    if (required) http::throw_validation({{{"body", field}, "Field required", "missing"}});
    return {};
  }
  if (!it->is_array()) http::throw_validation({{{"body", field}, "Input should be a valid list", "list_type"}});
  std::vector<std::string> out;
  for (std::size_t i = 0; i < it->size(); ++i) {
    if (!(*it)[i].is_string())
      http::throw_validation({{{"body", field, std::to_string(i)}, "Input should be a valid string", "string_type"}});
    out.push_back((*it)[i].get<std::string>());
  }
  return out;
}

// Paths with a NUL byte are refused whatever they are for (see http::checked_path).
std::string path_field(const json& body, const std::string& field) {
  return http::checked_path(http::require_string(body, field));
}

std::vector<std::string> path_list(const json& body, const std::string& field) {
  auto paths = string_list(body, field, true);
  for (const auto& p : paths) http::checked_path(p);
  return paths;
}

// The checks both previews share; the path as sent names the file in the messages.
fs::path existing_file(const std::string& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) throw http::HttpError(404, "File not found: " + path);
  if (!fs::is_regular_file(path, ec)) throw http::HttpError(400, "Not a file: " + path);
  return fs::path(path);
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string normalise_line_endings(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out += '\n';
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The upload's file name reduced to its last component.
std::string upload_name(const std::optional<std::string>& filename) {
  std::string name = filename.value_or("");
  auto slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name = name.substr(slash + 1);
  name.erase(std::remove(name.begin(), name.end(), '\0'), name.end());
  if (name.empty() || name == "." || name == "..") name = "untitled";
  return name;
}

// The first `max` bytes of a UTF-8 text at most, never cutting a character.
std::string utf8_prefix(std::string_view s, std::size_t max) {
  if (s.size() <= max) return std::string(s);
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end));
}

// The name on disk: "{file_id}_{name}", shortened to the file system's 255 bytes per name. The
// extension stays when it is short, so the stored file keeps its type.
std::string stored_upload_name(const std::string& file_id, const std::string& name) {
  constexpr std::size_t kMaxName = 255;
  std::string head = file_id + "_";
  if (head.size() + name.size() <= kMaxName) return head + name;
  std::size_t room = kMaxName - head.size();
  std::string ext;
  if (auto dot = name.rfind('.'); dot != std::string::npos && dot > 0 && name.size() - dot <= 16) ext = name.substr(dot);
  return head + utf8_prefix(std::string_view(name).substr(0, name.size() - ext.size()), room - ext.size()) + ext;
}

// Pieces at least this large are hashed beside their write.
constexpr std::size_t kHashBeside = 256 * 1024;
// At most this many bytes received while a hash runs wait for it before they are hashed.
constexpr std::size_t kHoldWhileHashing = 64 * 1024;

// Hashes `data` into `md` on a worker thread from construction until wait(), which rethrows
// what the digest threw. A hash no worker has taken up by then is done by the waiting thread
// itself, so that uploads never wait on a pool that their own work keeps busy. The destructor
// waits too, so neither outlives the other's use.
class HashBeside {
 public:
  HashBeside(crypto::Sha256& md, std::string_view data)
      : state_(std::make_shared<State>()), md_(md), data_(data) {
    post_blocking([state = state_, md = &md, data] {
      if (state->take()) state->run(*md, data);
    });
  }
  ~HashBeside() { settle(); }
  HashBeside(const HashBeside&) = delete;
  HashBeside& operator=(const HashBeside&) = delete;

  void wait() {
    settle();
    if (state_->error) std::rethrow_exception(state_->error);
  }

 private:
  struct State {
    enum : int { waiting, taken, done };
    std::atomic<int> stage{waiting};
    std::exception_ptr error;
    bool take() {
      int expected = waiting;
      return stage.compare_exchange_strong(expected, taken, std::memory_order_acq_rel);
    }
    void run(crypto::Sha256& md, std::string_view data) {
      try {
        md.update(data);
      } catch (...) {
        error = std::current_exception();
      }
      stage.store(done, std::memory_order_release);
      stage.notify_one();
    }
  };
  void settle() {
    if (state_->take()) {
      state_->run(md_, data_);
      return;
    }
    for (int s; (s = state_->stage.load(std::memory_order_acquire)) != State::done;) state_->stage.wait(s);
  }
  std::shared_ptr<State> state_;
  crypto::Sha256& md_;
  std::string_view data_;
};

// Receives one multipart upload piece by piece: the `file` field goes into a temporary file in
// `incoming` while it is hashed. The temporary file is removed unless the upload is kept.
// A large stretch of a piece handed over with feed_owned() is hashed while the next piece is
// parsed and written; the receiver keeps that piece until its hash is done.
class UploadReceiver {
 public:
  UploadReceiver(const std::string& boundary, fs::path incoming)
      : incoming_(std::move(incoming)), parser_(boundary, callbacks()) {}
  ~UploadReceiver() {
    settle_quietly();
    if (out_.is_open()) out_.close();
    std::error_code ec;
    if (!temp_.empty()) fs::remove(temp_, ec);
  }
  UploadReceiver(const UploadReceiver&) = delete;
  UploadReceiver& operator=(const UploadReceiver&) = delete;

  void feed(std::string_view bytes) { parser_.feed(bytes); }

  // Feeds `piece` and returns a buffer free for reuse: the piece itself, or the one kept before
  // it when the piece is kept for its hash.
  std::string feed_owned(std::string piece) {
    current_ = piece;
    hashing_current_ = false;
    try {
      parser_.feed(piece);
    } catch (...) {
      settle_quietly();
      current_ = {};
      throw;
    }
    current_ = {};
    if (!hashing_current_) {
      settle();  // a hash of the kept piece that no later data waited for
      return piece;
    }
    // A string this long never holds its bytes inline, so they stay where the hash reads them.
    std::swap(kept_, piece);
    return piece;
  }

  void finish() {
    settle();
    parser_.finish();
  }

  bool found() const { return found_; }
  const std::optional<std::string>& filename() const { return filename_; }
  const std::optional<std::string>& content_type() const { return content_type_; }
  std::uintmax_t size() const { return size_; }
  const std::string& digest() const { return digest_; }
  const fs::path& temp() const { return temp_; }
  // Moves the received file to `target`; afterwards nothing is removed.
  void keep_as(const fs::path& target, std::error_code& ec) {
    fs::rename(temp_, target, ec);
    if (!ec) temp_.clear();
  }

 private:
  files::MultipartParser::Callbacks callbacks() {
    files::MultipartParser::Callbacks cb;
    cb.on_part_begin = [this](const files::PartHeaders& part) {
      in_file_ = !found_ && part.name == "file";
      if (!in_file_) return;
      found_ = true;
      filename_ = part.filename;
      content_type_ = part.content_type;
      fs::create_directories(incoming_);
      temp_ = incoming_ / (generate_ulid() + ".part");
      // Uploads are private like every file of the data folder; the mode stays through the rename.
      if (int fd = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600); fd >= 0) ::close(fd);
      // Opened again without truncating the new, empty file: a truncation would make the file
      // system write the whole upload out when it is closed.
      out_.open(temp_, std::ios::binary | std::ios::in | std::ios::out);
      if (!out_) throw std::runtime_error("cannot write " + temp_.string());
      md_.emplace();
    };
    cb.on_data = [this](std::string_view data) {
      if (!in_file_) return;
      if (data.size() >= kHashBeside && within_current(data)) {
        // The piece outlives this call: its hash runs on while the next piece is parsed and
        // written, and the hash of the one before is waited for only after this write.
        write(data);
        settle();
        hashing_.emplace(*md_, data);
        hashing_current_ = true;
      } else if (data.size() < kHashBeside) {
        write(data);
        // Bytes that come while a hash runs (such as the few a piece carries over to the next)
        // are hashed after it, so that the write of the next piece still overlaps it.
        if (hashing_ && held_.size() + data.size() <= kHoldWhileHashing) {
          held_.append(data);
        } else {
          settle();
          md_->update(data);
        }
      } else {
        settle();
        // A large piece is hashed on another thread while this one writes it: each takes
        // about as long as the other.
        HashBeside hashing(*md_, data);
        out_.write(data.data(), static_cast<std::streamsize>(data.size()));
        hashing.wait();
        if (!out_) throw std::runtime_error("cannot write " + temp_.string());
      }
      size_ += data.size();
    };
    cb.on_part_end = [this] {
      if (!in_file_) return;
      settle();
      in_file_ = false;
      out_.close();
      if (!out_) throw std::runtime_error("cannot write " + temp_.string());
      digest_ = crypto::hex(md_->finish());
    };
    return cb;
  }

  bool within_current(std::string_view data) const {
    return !current_.empty() && std::less_equal<>()(current_.data(), data.data()) &&
           std::less_equal<>()(data.data() + data.size(), current_.data() + current_.size());
  }
  void write(std::string_view data) {
    out_.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out_) throw std::runtime_error("cannot write " + temp_.string());
  }
  // Waits for the running hash, if any, and hashes what came while it ran; rethrows what the
  // hash threw.
  void settle() {
    if (!hashing_) return;
    try {
      hashing_->wait();
    } catch (...) {
      settle_quietly();
      throw;
    }
    hashing_.reset();
    md_->update(held_);
    held_.clear();
  }
  void settle_quietly() {
    hashing_.reset();  // waits too
    held_.clear();
  }

  fs::path incoming_;
  std::optional<crypto::Sha256> md_;  // the file field's digest, while it is received
  std::string kept_;                  // a piece whose bytes hashing_ reads after its feed
  std::string_view current_;          // the piece being fed by feed_owned()
  bool hashing_current_ = false;      // hashing_ reads bytes of current_
  std::string held_;                  // bytes received after those hashing_ reads, not yet hashed
  std::optional<HashBeside> hashing_;  // declared after what it reads, so it ends first
  std::ofstream out_;
  bool in_file_ = false;
  bool found_ = false;
  std::optional<std::string> filename_;
  std::optional<std::string> content_type_;
  fs::path temp_;
  std::uintmax_t size_ = 0;
  std::string digest_;
  files::MultipartParser parser_;  // last: its callbacks use the members above
};

// Feeds an upload's pieces to its receiver on a worker thread, in order, while the connection
// reads the next ones. At most kInFlight pieces are copied out and not yet handled (and the
// receiver keeps one more while it is hashed), so memory stays bounded whatever the upload's size.
class UploadPipeline {
 public:
  static constexpr std::size_t kInFlight = 2;

  UploadPipeline(UploadReceiver& up, const asio::any_io_executor& ex)
      : up_(up), shared_(std::make_shared<Shared>(ex)) {}
  UploadPipeline(const UploadPipeline&) = delete;
  UploadPipeline& operator=(const UploadPipeline&) = delete;

  // Copies the piece and hands it on, first waiting while kInFlight pieces are pending. Throws
  // what the receiver threw for an earlier piece.
  asio::awaitable<void> push(std::string_view piece) {
    if (pending_ == kInFlight) {
      co_await shared_->handled.async_receive(asio::use_awaitable);
      --pending_;
    }
    std::string copy;
    {
      std::lock_guard lock(shared_->mu);
      if (shared_->error) std::rethrow_exception(shared_->error);
      if (!shared_->spare.empty()) {
        copy = std::move(shared_->spare.back());
        shared_->spare.pop_back();
      }
    }
    copy.assign(piece);
    bool start = false;
    {
      std::lock_guard lock(shared_->mu);
      shared_->queued.push_back(std::move(copy));
      start = !std::exchange(shared_->feeding, true);
    }
    ++pending_;
    if (start) post_blocking([shared = shared_, up = &up_] { feed_queued(*shared, *up); });
  }

  // Waits until every piece handed on is handled: afterwards the worker no longer touches the
  // receiver. Returns what the receiver threw, if anything.
  asio::awaitable<std::exception_ptr> drain() {
    while (pending_ > 0) {
      co_await shared_->handled.async_receive(asio::use_awaitable);
      --pending_;
    }
    std::lock_guard lock(shared_->mu);
    co_return shared_->error;
  }

 private:
  struct Shared {
    explicit Shared(const asio::any_io_executor& ex) : handled(ex, kInFlight) {}
    std::mutex mu;
    std::deque<std::string> queued;  // pieces not yet fed, in order
    std::vector<std::string> spare;  // buffers of fed pieces, for reuse
    bool feeding = false;            // a worker task is feeding the queue
    std::exception_ptr error;        // the receiver's; later pieces are dropped
    // One message for each handled piece; never full, as at most kInFlight are pending.
    asio::experimental::concurrent_channel<void(boost::system::error_code)> handled;
  };

  // Runs on a worker thread until the queue is empty. Once a piece is reported handled, the
  // receiver is not touched for it any more.
  static void feed_queued(Shared& s, UploadReceiver& up) {
    for (;;) {
      std::string piece;
      bool failed = false;
      {
        std::lock_guard lock(s.mu);
        if (s.queued.empty()) {
          s.feeding = false;
          return;
        }
        piece = std::move(s.queued.front());
        s.queued.pop_front();
        failed = static_cast<bool>(s.error);
      }
      std::exception_ptr error;
      if (!failed) {
        try {
          piece = up.feed_owned(std::move(piece));
        } catch (...) {
          error = std::current_exception();
          piece = {};
        }
      }
      {
        std::lock_guard lock(s.mu);
        if (error) s.error = error;
        s.spare.push_back(std::move(piece));
      }
      s.handled.try_send(boost::system::error_code{});
    }
  }

  UploadReceiver& up_;
  std::shared_ptr<Shared> shared_;
  std::size_t pending_ = 0;  // handed on and not yet reported handled
};

}  // namespace

void register_files_routes(http::Router& r, std::shared_ptr<IndexManager> index) {
  r.post("/api/files/content", [](http::Request& req) -> asio::awaitable<http::Response> {
    std::string path = path_field(req.json_body(), "path");
    auto file = existing_file(path);
    std::string bytes = co_await run_blocking([&] { return read_bytes(file); });
    if (!text::valid_utf8(bytes)) throw http::HttpError(400, "Binary file cannot be previewed: " + path);
    std::string name = file.filename().string();
    co_return http::Response::json_body({{"content", normalise_line_endings(bytes)},
                                         {"path", resolved(file)},
                                         {"name", name},
                                         {"mime_type", files::guess_mime_type(name).value_or("text/plain")},
                                         {"size", bytes.size()}});
  });

  r.post("/api/files/content-binary", [](http::Request& req) -> asio::awaitable<http::Response> {
    std::string path = path_field(req.json_body(), "path");
    auto file = existing_file(path);
    std::error_code ec;
    auto size = fs::file_size(file, ec);
    if (size > kMaxBinaryPreview)
      throw http::HttpError(400, "File too large (" + std::to_string(size) + " bytes, max " +
                                     std::to_string(kMaxBinaryPreview) + ")");
    std::string encoded = co_await run_blocking([&] { return text::base64_encode(read_bytes(file)); });
    std::string name = file.filename().string();
    co_return http::Response::json_body(
        {{"content_base64", std::move(encoded)},
         {"name", name},
         {"path", resolved(file)},
         {"mime_type", files::guess_mime_type(name).value_or("application/octet-stream")},
         {"size", size}});
  });

  r.post("/api/files/open-system", [](http::Request& req) -> asio::awaitable<http::Response> {
    std::string path = path_field(req.json_body(), "path");
    std::error_code ec;
    if (!fs::exists(path, ec)) throw http::HttpError(404, "File not found: " + path);
    auto ex = co_await asio::this_coro::executor;
    try {
      platform::start_detached(ex, platform::open_command(path));
    } catch (const std::exception& e) {
      throw http::HttpError(500, std::string("Failed to open file: ") + e.what());
    }
    co_return http::Response::json_body({{"status", "ok"}});
  });

  r.post("/api/files/browse-directory", [](http::Request& req) -> asio::awaitable<http::Response> {
    json body = body_or_empty(req);
    std::string title = http::optional_string(body, "title").value_or("Select workspace directory");
    std::optional<std::string> chosen;
    try {
      auto dialog = platform::run_captured(platform::folder_dialog_command(title), kDialogTimeout);
      auto run = co_await std::move(dialog);
      chosen = platform::parse_folder_dialog_output(text::decode_utf8_lossy(run.out));
    } catch (const std::exception& e) {
      files_log()->warn("Native directory dialog failed: {}", e.what());
    }
    co_return http::Response::json_body({{"path", chosen ? json(*chosen) : json(nullptr)}});
  });

  r.post("/api/files/browse", [](http::Request& req) -> asio::awaitable<http::Response> {
    json body = body_or_empty(req);
    bool multiple = http::optional_bool(body, "multiple").value_or(true);
    std::string title = http::optional_string(body, "title").value_or("Select files");
    std::vector<std::string> chosen;
    try {
      auto dialog = platform::run_captured(platform::file_dialog_command(multiple, title), kDialogTimeout);
      auto run = co_await std::move(dialog);
      chosen = platform::parse_file_dialog_output(text::decode_utf8_lossy(run.out));
    } catch (const std::exception& e) {
      files_log()->warn("Native file dialog failed: {}", e.what());
    }
    json out = json::array();
    for (const auto& p : chosen) {
      std::error_code ec;
      if (fs::is_regular_file(p, ec)) out.push_back(file_metadata(p, "referenced", std::nullopt));
    }
    co_return http::Response::json_body(out);
  });

  r.post("/api/files/attach", [](http::Request& req) -> asio::awaitable<http::Response> {
    auto paths = path_list(req.json_body(), "paths");
    json out = json::array();
    for (const auto& p : paths) {
      std::error_code ec;
      if (fs::is_regular_file(p, ec))
        out.push_back(file_metadata(p, "referenced", std::nullopt));
      else
        files_log()->warn("Attach path not found or not a file: {}", p);
    }
    co_return http::Response::json_body(out);
  });

  r.post("/api/files/ingest", [index](http::Request& req) -> asio::awaitable<http::Response> {
    json body = req.json_body();
    std::string session_id = http::require_string(body, "session_id");
    std::string workspace = path_field(body, "workspace");
    auto paths = path_list(body, "paths");
    auto manager = index;
    if (!manager) co_return http::Response::json_body({{"ingested", 0}, {"message", "FTS not enabled"}});
    if (workspace.empty() || session_id.empty())
      co_return http::Response::json_body({{"ingested", 0}, {"message", "workspace and session_id required"}});
    int count = 0;
    std::string failure;
    try {
      co_await manager->ensure_index(workspace, session_id);
      for (const auto& p : paths) {
        std::error_code ec;
        if (!fs::exists(p, ec)) continue;
        try {
          co_await manager->ingest_file(workspace, p);
          ++count;
        } catch (const std::exception& e) {
          files_log()->warn("FTS ingest failed for {}: {}", p, e.what());
        }
      }
    } catch (const std::exception& e) {
      files_log()->warn("FTS ingest error: {}", e.what());
      failure = e.what();
    }
    if (!failure.empty()) co_return http::Response::json_body({{"ingested", 0}, {"message", failure}});
    co_return http::Response::json_body(
        {{"ingested", count}, {"message", "Ingested " + std::to_string(count) + " file(s)"}});
  });

  r.post(
      "/api/files/upload",
      [](http::Request& req) -> asio::awaitable<http::Response> {
        auto boundary = files::multipart_boundary(req.header("content-type").value_or(""));
        if (!boundary) http::throw_validation({{{"body", "file"}, "Field required", "missing"}});
        fs::path uploads = storage::uploads_dir();
        UploadReceiver up(*boundary, storage::incoming_uploads_dir());
        // The body comes from the connection as it arrives; its pieces are written and hashed on
        // a worker thread while the next ones are read, so memory use does not grow with the
        // upload's size.
        std::exception_ptr failed;
        if (req.body_reader) {
          auto ex = co_await asio::this_coro::executor;
          UploadPipeline pipeline(up, ex);
          try {
            for (;;) {
              std::string_view piece = co_await req.body_reader->read();
              if (piece.empty()) break;
              co_await pipeline.push(piece);
            }
          } catch (...) {
            failed = std::current_exception();
          }
          // The receiver's own failure concerns earlier bytes than a failed read.
          std::exception_ptr fed = co_await pipeline.drain();
          if (fed) failed = fed;
        } else {
          try {
            co_await run_blocking([&] {
              constexpr std::size_t kChunk = 256 * 1024;
              std::string_view body = req.body;
              for (std::size_t i = 0; i < body.size(); i += kChunk) up.feed(body.substr(i, kChunk));
            });
          } catch (...) {
            failed = std::current_exception();
          }
        }
        try {
          if (failed) std::rethrow_exception(failed);
          co_await run_blocking([&] { up.finish(); });
        } catch (const files::MultipartError& e) {
          throw http::HttpError(400, e.what());
        }
        if (!up.found()) http::throw_validation({{{"body", "file"}, "Field required", "missing"}});
        std::error_code ec;
        if (auto stored = storage::find_in_hash_index(up.digest()); stored && fs::is_regular_file(*stored, ec))
          co_return http::Response::json_body(file_metadata(*stored, "uploaded", up.digest()));
        std::string file_id = generate_ulid();
        std::string name = upload_name(up.filename());
        fs::path target = uploads / stored_upload_name(file_id, name);
        up.keep_as(target, ec);
        if (ec) throw http::HttpError(500, "Failed to store upload: " + name);
        storage::add_to_hash_index(up.digest(), target);
        std::string type = up.content_type() && !up.content_type()->empty()
                               ? *up.content_type()
                               : files::guess_mime_type(name).value_or("application/octet-stream");
        co_return http::Response::json_body({{"file_id", file_id},
                                             {"name", name},
                                             {"path", resolved(target)},
                                             {"size", up.size()},
                                             {"mime_type", type},
                                             {"source", "uploaded"},
                                             {"content_hash", up.digest()}});
      },
      http::BodyMode::streamed);

  r.post("/api/files/search", [](http::Request& req) -> asio::awaitable<http::Response> {
    json body = req.json_body();
    std::string directory = path_field(body, "directory");
    std::string query = http::optional_string(body, "query").value_or("");
    long long limit = http::optional_int(body, "limit").value_or(50);
    auto items = co_await run_blocking([&] { return files::search_files(directory, query, limit); });
    json out = json::array();
    for (const auto& it : items)
      out.push_back({{"name", it.name}, {"relative_path", it.relative_path}, {"absolute_path", it.absolute_path}});
    co_return http::Response::json_body(out);
  });
}

}  // namespace velmora::api
