// A stand-in for velmora-backend in the supervisor tests: serves /livez and /shutdown on
// --port and behaves as STUB_MODE says:
//   ok               ready at once, exits on /shutdown
//   slow             ready after STUB_DELAY_MS
//   never-ready      /livez answers 503
//   crash            ready, then exits with code 3 after STUB_DELAY_MS
//   ignore-shutdown  answers /shutdown but keeps running
//   hang             stops answering after STUB_DELAY_MS (the process lives on)
//   late-listen      listens only after STUB_DELAY_MS, then says so on stdout, as the backend does
// STUB_GRANDCHILD=1 leaves a `sleep` grandchild in the group (its pid into
// --data-dir/grandchild.pid). It prints one line on stdout and one on stderr at start, and records
// its arguments.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  int port = 0;
  std::string data_dir;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--port") port = std::atoi(argv[i + 1]);
    if (std::string(argv[i]) == "--data-dir") data_dir = argv[i + 1];
  }
  const char* m = std::getenv("STUB_MODE");
  std::string mode = m ? m : "ok";
  const char* d = std::getenv("STUB_DELAY_MS");
  int delay = d ? std::atoi(d) : 0;
  {
    std::ofstream args(data_dir + "/stub-args.txt", std::ios::app);
    for (int i = 1; i < argc; ++i) args << argv[i] << (i + 1 < argc ? " " : "\n");
  }
  std::printf("stub backend starting on port %d\r\n", port);
  std::fflush(stdout);
  std::fprintf(stderr, "stub stderr line\n");
  if (const char* g = std::getenv("STUB_GRANDCHILD"); g && std::string(g) == "1") {
    pid_t pid = fork();
    if (pid == 0) {
      execlp("sleep", "sleep", "300", static_cast<char*>(nullptr));
      _exit(127);
    }
    std::ofstream(data_dir + "/grandchild.pid") << pid << "\n";
  }
  signal(SIGPIPE, SIG_IGN);
  auto start = std::chrono::steady_clock::now();
  auto elapsed_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
  };
  if (mode == "crash") {
    std::thread([delay] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      std::fprintf(stderr, "stub crashing now\n");
      std::_Exit(3);
    }).detach();
  }
  if (mode == "late-listen") std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
    std::perror("bind");
    return 1;
  }
  if (mode == "late-listen") {
    std::printf("stub listening on %d\n", port);
    std::fflush(stdout);
  }
  for (;;) {
    int c = accept(fd, nullptr, nullptr);
    if (c < 0) continue;
    char buf[2048];
    ssize_t n = recv(c, buf, sizeof buf - 1, 0);
    if (n <= 0) {
      close(c);
      continue;
    }
    buf[n] = 0;
    std::string req(buf);
    bool hung = mode == "hang" && elapsed_ms() >= delay;
    if (hung) {
      // Keep the connection open without answering, like a stuck server.
      std::thread([c] {
        std::this_thread::sleep_for(std::chrono::seconds(30));
        close(c);
      }).detach();
      continue;
    }
    std::string status = "200 OK", body = "{\"status\":\"ok\"}";
    bool shutdown = false;
    if (req.rfind("GET /livez", 0) == 0) {
      if (mode == "never-ready" || (mode == "slow" && elapsed_ms() < delay))
        status = "503 Service Unavailable";
    } else if (req.rfind("POST /shutdown", 0) == 0) {
      body = "{\"status\":\"shutting_down\"}";
      shutdown = mode != "ignore-shutdown";
    } else {
      status = "404 Not Found";
      body = "{\"detail\":\"Not Found\"}";
    }
    std::string resp =
        "HTTP/1.1 " + status +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    send(c, resp.data(), resp.size(), 0);
    close(c);
    if (shutdown) {
      std::printf("stub backend shutting down\n");
      std::fflush(stdout);
      return 0;
    }
  }
}
