// The quick tunnel: `cloudflared tunnel --url http://127.0.0.1:<port>` as a child process that
// forwards a random public HTTPS address to this server. The manager finds the program (an
// explicit path, the search path, its own program folder, else a download checked against the
// checksum pinned in the build), reads the public address from the program's output, restarts a
// child that dies and stops it with terminate-then-kill. Starts and stops are serialised; all
// of it runs on the event loop except the download's file writes.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

struct TunnelOptions {
  std::uint16_t port = 8000;
  std::filesystem::path program_dir = "data/bin";
  // The program to run; empty: `cloudflared` on the search path, then the program folder.
  std::string program_path;
  // The folder of the search path, ':' separated; nullopt: this process's PATH.
  std::optional<std::string> search_path;
  // Address the asset's name is appended to; empty: the pinned release's download folder.
  std::string download_base;
  // Lower-case SHA-256 of the asset, and the asset it belongs to; both default to the values
  // pinned in the build. Only that asset is ever downloaded.
  std::string pinned_sha256;
  std::string pinned_asset;
  // Operating-system and machine names; empty: as the system reports them.
  std::string system;
  std::string machine;
  std::chrono::milliseconds url_timeout{30000};
  std::chrono::milliseconds monitor_interval{10000};
  std::chrono::milliseconds stop_grace{5000};
};

// The release, the checksum and the asset it is the checksum of, as this build pins them
// (empty when the build pins none).
std::string pinned_release();
std::string pinned_sha256();
std::string pinned_asset();
// The pinned release's download folder on the publisher's site.
std::string default_download_base();

struct TunnelAsset {
  std::string name;
  bool archive = false;  // a gzip tar archive holding the program `cloudflared`
};
std::optional<TunnelAsset> tunnel_asset_for(std::string_view system, std::string_view machine);

// The quick-tunnel address in one line of the program's output, if there is one.
std::optional<std::string> find_tunnel_url(std::string_view line);

class TunnelManager : public std::enable_shared_from_this<TunnelManager> {
 public:
  static std::shared_ptr<TunnelManager> create(boost::asio::any_io_executor ex, TunnelOptions options);
  ~TunnelManager();

  // The public address last read, or none.
  std::optional<std::string> tunnel_url() const;
  // A child exists and has not exited.
  bool is_running();
  // The public address of a new tunnel, or of the one already running; a call while another
  // start is under way gets that start's outcome. Throws std::runtime_error with the reason
  // when no address comes.
  boost::asio::awaitable<std::string> start();
  // Ends the monitor and the child (terminate, then kill after the grace time).
  boost::asio::awaitable<void> stop();
  // The current child's process id (for tests and diagnostics); none without a child.
  std::optional<int> child_pid() const;
  // A monitor watches the child (for tests and diagnostics).
  bool monitoring() const;

  struct Impl;

 private:
  explicit TunnelManager(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmora
