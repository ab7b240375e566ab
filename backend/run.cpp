// velmora-backend: the local HTTP server of the assistant.
#include "app/main/application.hpp"
#include "app/main/async.hpp"
#include "app/main/log.hpp"
#include "app/main/server.hpp"
#include "app/config/settings.hpp"

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>

#include <filesystem>
#include <iostream>

using namespace velmora;

int main(int argc, char** argv) {
  CLI::App cli{"Velmora backend server"};
  int port = 8000;
  std::string data_dir;
  cli.add_option("--port", port, "Port to listen on");
  cli.add_option("--data-dir", data_dir, "Data directory (for desktop mode)");
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return e.get_exit_code() == 0 ? cli.exit(e) : (cli.exit(e), 2);
  }
  if (!data_dir.empty()) {
    std::filesystem::create_directories(data_dir);
    std::filesystem::current_path(data_dir);
  }
  boost::asio::io_context io(1);
  Application app(io, nullptr);
  app.state().settings->port = port;
  http::Server server(io, [&app](http::Request& req) { return app.handle(req); });
  int rc = 0;
  boost::asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await app.startup();
        server.listen("127.0.0.1", static_cast<std::uint16_t>(port));
        server.start();
        log::get("main")->info("Velmora backend listening on http://127.0.0.1:{}", port);
        boost::asio::signal_set signals(io, SIGINT, SIGTERM);
        co_await signals.async_wait(asio::use_awaitable);
        co_await server.stop(std::chrono::seconds(3));
        co_await app.shutdown();
        io.stop();
      },
      [&](std::exception_ptr ep) {
        if (ep) {
          try {
            std::rethrow_exception(ep);
          } catch (const std::exception& e) {
            std::cerr << "Start-up failed: " << e.what() << std::endl;
          }
          rc = 1;
          io.stop();
        }
      });
  io.run();
  shutdown_worker_pool();
  return rc;
}
