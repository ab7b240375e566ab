// Upload throughput and the backend's memory while it receives large uploads: the multipart body
// is sent in 1 MiB pieces over one keep-alive connection to the real backend, and the same bytes
// by the same client to a plain socket sink that drops them and to one that writes them to a
// file, rounds taking turns. Reported are the median MB/s of each, the backend's rate against the
// plain sink's, and the backend's peak resident memory (VmHWM) before and after, which should
// stay flat whatever the upload's size. Printed, not asserted.
#include "bench_support.hpp"
#include "fixtures/backend_process.hpp"
#include "fixtures/http_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace velmora;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A loopback HTTP server that reads each request's body in 1 MiB reads and answers 200 once
// all of it arrived: into nothing, or into a file (truncated for each request).
class Sink {
 public:
  explicit Sink(std::optional<fs::path> file) : file_(std::move(file)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("sink: cannot listen");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Sink() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
    if (file_) fs::remove(*file_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::vector<char> buf(1024 * 1024);
    std::string head;
    for (;;) {
      std::size_t end;
      while ((end = head.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n <= 0) return finish(fd);
        head.append(buf.data(), static_cast<std::size_t>(n));
      }
      auto at = head.find("Content-Length: ");
      std::uint64_t left = at == std::string::npos ? 0 : std::stoull(head.substr(at + 16));
      int out = file_ ? ::open(file_->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600) : -1;
      auto take = [&](const char* data, std::size_t n) {
        if (out >= 0 && ::write(out, data, n) != static_cast<ssize_t>(n)) std::perror("sink write");
        left -= n;
      };
      std::size_t early = std::min<std::uint64_t>(left, head.size() - end - 4);
      take(head.data() + end + 4, early);
      head.erase(0, end + 4 + early);
      while (left > 0) {
        ssize_t n = ::read(fd, buf.data(), std::min<std::uint64_t>(buf.size(), left));
        if (n <= 0) return finish(fd);
        take(buf.data(), static_cast<std::size_t>(n));
      }
      if (out >= 0) ::close(out);
      static const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
      if (::write(fd, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) return finish(fd);
    }
  }
  void finish(int fd) { ::close(fd); }

  std::optional<fs::path> file_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Sends one multipart upload of `size` bytes of `piece` repeated; the seconds to the response.
double upload(fixtures::RawConnection& conn, const std::string& piece, std::uint64_t size, const std::string& name,
              fixtures::HttpResponse& res) {
  const std::string boundary = "----velmoraBench";
  std::string head = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
                     "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  std::string tail = "\r\n--" + boundary + "--\r\n";
  std::uint64_t length = head.size() + size + tail.size();
  auto t0 = std::chrono::steady_clock::now();
  conn.send("POST /api/files/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=" +
            boundary + "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" + head);
  for (std::uint64_t sent = 0; sent < size; sent += piece.size())
    conn.send(std::string_view(piece).substr(0, std::min<std::uint64_t>(piece.size(), size - sent)));
  conn.send(tail);
  res = conn.read_response(600s);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const char* mib_env = std::getenv("BENCH_UPLOAD_MIB");
  const char* rounds_env = std::getenv("BENCH_UPLOAD_ROUNDS");
  const std::uint64_t mib = mib_env ? std::strtoull(mib_env, nullptr, 10) : 1024;
  const int rounds = rounds_env ? std::atoi(rounds_env) : 3;
  const std::uint64_t size = mib * 1024 * 1024;

  fixtures::BackendOptions o;
  o.env["VELMORA_LOG_LEVEL"] = "warning";
  fixtures::BackendProcess backend(o);
  const long long idle_hwm = bench::status_kib(backend.pid(), "VmHWM:");
  Sink plain(std::nullopt);
  Sink disk(fs::temp_directory_path() / ("velmora_bench_sink_" + std::to_string(::getpid())));
  fixtures::RawConnection to_backend(backend.port()), to_plain(plain.port()), to_disk(disk.port());

  std::string piece(1024 * 1024, '\0');
  std::vector<double> ours, plain_s, disk_s;
  for (int round = 1; round <= rounds; ++round) {
    // Different bytes each round, so that every upload is stored rather than de-duplicated.
    for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>((i * 31 + round) & 0xFF);
    const std::string name = "big" + std::to_string(round) + ".bin";
    fixtures::HttpResponse res;
    ours.push_back(upload(to_backend, piece, size, name, res));
    if (res.status != 200) {
      std::printf("upload answered %d: %s\n", res.status, res.body.c_str());
      return 1;
    }
    std::error_code ec;
    fs::remove(res.json()["path"].get<std::string>(), ec);  // keep the disk use to one upload
    plain_s.push_back(upload(to_plain, piece, size, name, res));
    disk_s.push_back(upload(to_disk, piece, size, name, res));
  }
  const double mb = static_cast<double>(size) / 1e6;
  const double rate = mb / median(ours), plain_rate = mb / median(plain_s), disk_rate = mb / median(disk_s);
  std::printf("upload %llu MiB, median of %d rounds: %.0f MB/s   plain sink %.0f MB/s   ratio %.2f   "
              "(reach >= 0.8: %s)\n",
              static_cast<unsigned long long>(mib), rounds, rate, plain_rate, rate / plain_rate,
              rate / plain_rate >= 0.8 ? "ok" : "under");
  std::printf("  against a sink writing to a file %.0f MB/s   ratio %.2f\n", disk_rate, rate / disk_rate);
  std::printf("  backend peak resident memory (VmHWM): idle %.1f MiB, after the uploads %.1f MiB\n", idle_hwm / 1024.0,
              bench::status_kib(backend.pid(), "VmHWM:") / 1024.0);
  return 0;
}
