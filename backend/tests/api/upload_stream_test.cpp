// Uploads against the real backend, driven byte by byte: the file reaches the disk while the
// body still arrives, a delimiter split between the pieces read leaves the file's bytes and
// hash whole, a peer that goes away or a malformed body leaves nothing behind, more uploads at
// once than worker threads all finish, refused requests are not read, several uploads share
// one connection, and start-up clears what an interrupted run left.
#include "infra/storage/upload_index.hpp"
#include "fixtures/eventually.hpp"
#include "fixtures/backend_process.hpp"
#include "fixtures/files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

using velmora::fixtures::read_file;

namespace velmora {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kStreamBoundary = "----velmoraStreamTest";

std::string pattern_bytes(std::size_t n, unsigned seed) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 197 + seed + i / 977) & 0xFF);
  return out;
}

std::string part_head(const std::string& name) {
  return "--" + kStreamBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
         "\"\r\nContent-Type: application/x-test\r\n\r\n";
}
std::string closing() { return "\r\n--" + kStreamBoundary + "--\r\n"; }

std::string request_head(std::uint64_t length, const std::string& extra = "") {
  return "POST /api/files/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=" +
         kStreamBoundary + "\r\nContent-Length: " + std::to_string(length) + "\r\n" + extra + "\r\n";
}

// Regular files directly in a folder (none when it does not exist).
std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.is_regular_file()) out.push_back(e.path());
  return out;
}

struct UploadStreaming : ::testing::Test {
  fixtures::BackendProcess backend;
  fs::path uploads = backend.data_dir() / "data" / "uploads";
  fs::path incoming = uploads / ".incoming";

  // The size of the one partial upload in the incoming folder, or -1.
  long long partial_size() const {
    auto parts = files_in(incoming);
    if (parts.size() != 1) return -1;
    std::error_code ec;
    auto n = fs::file_size(parts[0], ec);
    return ec ? -1 : static_cast<long long>(n);
  }
};

TEST_F(UploadStreaming, FileReachesDiskBeforeTheBodyEndsAndUploadsShareAConnection) {
  const std::string data = pattern_bytes(3 * 1024 * 1024, 1);
  const std::size_t sent_first = 1024 * 1024;
  std::string body = part_head("big.bin") + data + closing();
  std::size_t cut = part_head("big.bin").size() + sent_first;
  fixtures::RawConnection conn(backend.port());
  ASSERT_TRUE(conn.send(request_head(body.size()) + body.substr(0, cut)));
  // What has been sent is on disk while the rest has not even been written by the client.
  ASSERT_TRUE(fixtures::eventually([&] { return partial_size() >= static_cast<long long>(sent_first) - 65536; }))
      << partial_size();
  ASSERT_TRUE(conn.send(body.substr(cut)));
  auto first = conn.read_response();
  ASSERT_EQ(first.status, 200) << first.body;
  auto meta = first.json();
  EXPECT_EQ(meta["size"], data.size());
  EXPECT_EQ(meta["content_hash"], storage::sha256_hex(data));
  EXPECT_EQ(meta["mime_type"], "application/x-test");
  EXPECT_EQ(read_file(meta["path"].get<std::string>()), data);
  EXPECT_TRUE(files_in(incoming).empty());

  // A second upload, chunked and with other content, on the same connection.
  const std::string other = pattern_bytes(300 * 1000, 7);
  std::string body2 = part_head("second.bin") + other + closing();
  std::string chunked;
  for (std::size_t i = 0; i < body2.size(); i += 65536) {
    auto piece = body2.substr(i, 65536);
    std::ostringstream size;
    size << std::hex << piece.size() << "\r\n";
    chunked += size.str() + piece + "\r\n";
  }
  chunked += "0\r\n\r\n";
  ASSERT_TRUE(conn.send(
      "POST /api/files/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n"
      "Content-Type: multipart/form-data; boundary=" + kStreamBoundary + "\r\n\r\n" + chunked));
  auto second = conn.read_response();
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(second.json()["content_hash"], storage::sha256_hex(other));
  EXPECT_EQ(read_file(second.json()["path"].get<std::string>()), other);
  // And the first content again: answered from the store, still on that connection.
  ASSERT_TRUE(conn.send(request_head(body.size()) + body));
  auto third = conn.read_response();
  ASSERT_EQ(third.status, 200) << third.body;
  EXPECT_EQ(third.json()["path"], meta["path"]);
  EXPECT_EQ(files_in(uploads).size(), 2u);
  EXPECT_TRUE(files_in(incoming).empty());
}

// The file field ends in the middle of a piece the backend reads, its delimiter split between
// that piece and the next, and other parts (another "file" among them) follow: the answer is
// that of the first file's bytes alone.
TEST_F(UploadStreaming, DelimiterSplitBetweenPiecesAndPartsAfterTheFile) {
  const std::string data = pattern_bytes(2 * 1024 * 1024 + 12345, 11);
  const std::string note = pattern_bytes(600 * 1024, 12);
  const std::string other = pattern_bytes(700 * 1024, 13);
  const std::string delimiter = "\r\n--" + kStreamBoundary;
  std::string body = part_head("first.bin") + data + delimiter +
                     "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\n" + note +
                     delimiter + "\r\nContent-Disposition: form-data; name=\"file\"; "
                     "filename=\"second.bin\"\r\n\r\n" + other + closing();
  std::size_t cut = part_head("first.bin").size() + data.size() + delimiter.size() / 2;
  fixtures::RawConnection conn(backend.port());
  ASSERT_TRUE(conn.send(request_head(body.size()) + body.substr(0, cut)));
  // Only the bytes that may begin a delimiter are held back before the rest arrives.
  ASSERT_TRUE(fixtures::eventually(
      [&] { return partial_size() >= static_cast<long long>(data.size() - delimiter.size()); }))
      << partial_size();
  ASSERT_TRUE(conn.send(body.substr(cut)));
  auto r = conn.read_response();
  ASSERT_EQ(r.status, 200) << r.body;
  auto meta = r.json();
  EXPECT_EQ(meta["name"], "first.bin");
  EXPECT_EQ(meta["size"], data.size());
  EXPECT_EQ(meta["content_hash"], storage::sha256_hex(data));
  EXPECT_EQ(read_file(meta["path"].get<std::string>()), data);
  EXPECT_TRUE(files_in(incoming).empty());
}

TEST_F(UploadStreaming, PeerGoneMidwayLeavesNoFile) {
  const std::string data = pattern_bytes(2 * 1024 * 1024, 3);
  std::string body = part_head("cut.bin") + data + closing();
  {
    fixtures::RawConnection conn(backend.port());
    ASSERT_TRUE(conn.send(request_head(body.size()) + body.substr(0, body.size() / 2)));
    ASSERT_TRUE(fixtures::eventually([&] { return partial_size() > 0; }));
    conn.close();
  }
  EXPECT_TRUE(fixtures::eventually([&] { return files_in(incoming).empty(); })) << files_in(incoming).size();
  EXPECT_TRUE(files_in(uploads).empty());
  // The same content uploaded whole afterwards is stored (nothing of the cut one was indexed).
  auto r = backend.client().post("/api/files/upload", body,
                                 {{"Content-Type", "multipart/form-data; boundary=" + kStreamBoundary}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(read_file(r.json()["path"].get<std::string>()), data);
}

TEST_F(UploadStreaming, MalformedBodyFoundWhileMoreArrivesIsRefusedAndLeavesNoFile) {
  // A bad boundary line after megabytes of file, with megabytes more behind it.
  const std::string data = pattern_bytes(3 * 1024 * 1024, 5);
  std::string body = part_head("bad.bin") + data + "\r\n--" + kStreamBoundary + "XX\r\n" + data + closing();
  fixtures::RawConnection conn(backend.port());
  conn.send(request_head(body.size()) + body);  // the backend may stop reading once it answers
  auto r = conn.read_response();
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("Malformed multipart boundary line"), std::string::npos) << r.body;
  EXPECT_TRUE(fixtures::eventually([&] { return files_in(incoming).empty(); })) << files_in(incoming).size();
  EXPECT_TRUE(files_in(uploads).empty());
}

// More uploads at once than the backend has worker threads: each one's hashing beside its
// write must not wait for a thread that the other uploads keep busy.
TEST_F(UploadStreaming, MoreUploadsAtOnceThanWorkerThreadsAllFinish) {
  constexpr int kUploads = 40;
  std::vector<std::string> contents;
  std::vector<std::unique_ptr<fixtures::RawConnection>> conns;
  for (int i = 0; i < kUploads; ++i) {
    contents.push_back(pattern_bytes(3 * 1024 * 1024, 100 + static_cast<unsigned>(i)));
    conns.push_back(std::make_unique<fixtures::RawConnection>(backend.port()));
  }
  std::vector<std::thread> senders;
  for (int i = 0; i < kUploads; ++i)
    senders.emplace_back([&, i] {
      std::string body = part_head("many" + std::to_string(i) + ".bin") + contents[i] + closing();
      conns[i]->send(request_head(body.size()) + body);
    });
  for (auto& t : senders) t.join();
  for (int i = 0; i < kUploads; ++i) {
    auto r = conns[i]->read_response();
    ASSERT_EQ(r.status, 200) << i << ": " << r.body;
    EXPECT_EQ(r.json()["content_hash"], storage::sha256_hex(contents[i])) << i;
  }
}

TEST_F(UploadStreaming, RefusedRequestsAreAnsweredBeforeTheBodyIsRead) {
  struct Case {
    std::string host, origin;
    std::string detail;
  } cases[] = {
      {"127.0.0.1", "https://elsewhere.example", "Origin not allowed"},
      {"rebinding.example", "", "Host not allowed"},
  };
  for (const auto& c : cases) {
    std::string head = request_head(1ull << 40, "Expect: 100-continue\r\n");
    head.replace(head.find("Host: 127.0.0.1"), 15, "Host: " + c.host);
    if (!c.origin.empty()) head.insert(head.size() - 2, "Origin: " + c.origin + "\r\n");
    fixtures::RawConnection conn(backend.port());
    ASSERT_TRUE(conn.send(head));
    auto answer = conn.read_response();  // not "100 Continue": the body is never asked for
    EXPECT_EQ(answer.status, 403) << c.detail;
    EXPECT_EQ(answer.json()["detail"], c.detail);
    EXPECT_TRUE(conn.wait_closed()) << c.detail;
  }
  EXPECT_FALSE(fs::exists(incoming));
}

TEST(UploadStartup, ClearsPartialUploadsLeftByAnEarlierRun) {
  fixtures::BackendOptions o;
  o.prepare = [](const fs::path& data_dir) {
    fs::path uploads = data_dir / "data" / "uploads";
    fs::create_directories(uploads / ".incoming" / "nested");
    std::ofstream(uploads / ".incoming" / "01J0000000000000000000000.part") << "half an upload";
    std::ofstream(uploads / ".incoming" / "nested" / "x") << "x";
    std::ofstream(uploads / "01J0000000000000000000001_kept.txt") << "kept";
  };
  fixtures::BackendProcess backend(o);
  fs::path uploads = backend.data_dir() / "data" / "uploads";
  EXPECT_TRUE(backend.wait_for_log("Upload hash index rebuilt: 1 entries"));
  EXPECT_FALSE(fs::exists(uploads / ".incoming"));
  EXPECT_EQ(read_file(uploads / "01J0000000000000000000001_kept.txt"), "kept");
}

}  // namespace
}  // namespace velmora
