// velmora-backend: the local HTTP server of the assistant.
//   velmora-backend [--port <p>] [--data-dir <d>]
// Exit codes: 0 after a requested stop or --help; 2 for a wrong command line; 1 when the port
// cannot be bound or start-up fails; a crash report and an abort for a data folder that cannot
// be used or settings that cannot be read.
#include "infra/config/settings.hpp"
#include "host/application.hpp"
#include "core/async/async.hpp"
#include "host/crash.hpp"
#include "core/log/log.hpp"
#include "host/server.hpp"
#include "common/child_groups.hpp"
#include "common/state_file.hpp"
#include "infra/http/helper_process.hpp"

#include <CLI/CLI.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>

#include <filesystem>
#include <iostream>
#include <string_view>

using namespace velmora;

namespace {

constexpr auto kRequestGrace = std::chrono::seconds(3);

struct CommandLine {
  int port = 8000;
  std::string data_dir;
};

// Parses argv; ends the process for --help (0) and for errors (2, usage and error on stderr).
CommandLine parse_command_line(int argc, char** argv) {
  CommandLine cmd;
  CLI::App cli{"Velmora backend server", "velmora-backend"};
  cli.add_option("--port", cmd.port, "Port to listen on")
      ->default_val(8000)
      ->check(CLI::Range(0, 65535));
  cli.add_option("--data-dir", cmd.data_dir, "Data directory (for desktop mode)");
  try {
    cli.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << cli.help();
    std::exit(0);
  } catch (const CLI::ParseError& e) {
    std::cerr << cli.help() << "velmora-backend: error: " << e.what() << std::endl;
    std::exit(2);
  }
  return cmd;
}

// Everything after the command line runs on the one event loop: start-up, serving until an
// interrupt (SIGINT from POST /shutdown, or from outside) or SIGTERM, then the shutdown steps.
asio::awaitable<void> serve(boost::asio::io_context& io, Application& app, http::Server& server,
                            int port, int& exit_code) {
  auto logger = log::get("main");
  // Signals are caught from the start, so that an interrupt during start-up is a clean stop.
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  std::string failure;
  try {
    co_await app.startup();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    // The server never began serving; what start-up made is torn down before the exit.
    std::cerr << "Start-up failed: " << failure << std::endl;
    exit_code = 1;
    co_await app.shutdown();
    io.stop();
    co_return;
  }
  server.start();
  logger->info("Velmora backend listening on http://127.0.0.1:{}", port);
  auto [ec, sig] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  logger->info("Stopping ({})", sig == SIGTERM ? "SIGTERM" : "SIGINT");
  // Running replies end first, while their event streams are still open, so that each client
  // gets its final event; then the server closes what is left.
  server.stop_accepting();
  co_await app.stop_generations();
  co_await server.stop(kRequestGrace);
  co_await app.shutdown();
  io.stop();
}

}  // namespace

int main(int argc, char** argv) {
  // The outbound HTTP helper is this program started again in its helper mode (not a user option).
  constexpr std::string_view kHelperMode = "--outbound-http-helper";
  if (argc == 2 && argv[1] == kHelperMode) return net::run_helper_process();
  crash::install();
  CommandLine cmd = parse_command_line(argc, argv);
  net::use_helper_process({"/proc/self/exe", std::string(kHelperMode)});

  // The data folder becomes the working folder: .env, data/velmora.db and every other relative
  // path live in it. A folder that cannot be made or entered ends here with the crash report.
  if (!cmd.data_dir.empty()) {
    ensure_private_dir(cmd.data_dir);
    std::filesystem::current_path(cmd.data_dir);
  }
  // What a killed earlier run left running ends before anything new starts; this run's
  // children are recorded in its place.
  ensure_private_dir("data");
  if (int ended = process::open_group_record("data/child_groups.json"); ended > 0)
    log::get("main")->info("Ended {} program group(s) left running by the previous run", ended);

  boost::asio::io_context io(1);
  Application app(io, nullptr);  // reads the settings; a wrong type ends here, naming the setting
  app.settings().port = cmd.port;

  http::Server::Options server_options;
  server_options.streams_body = [&app](const http::Request& req) { return app.router().streams_body(req); };
  http::Server server(io, [&app](http::Request& req) { return app.handle(req); }, server_options);
  try {
    server.listen("127.0.0.1", static_cast<std::uint16_t>(cmd.port));
  } catch (const boost::system::system_error& e) {
    std::cerr << "Cannot listen on 127.0.0.1:" << cmd.port << ": " << e.code().message() << std::endl;
    return 1;
  }

  int exit_code = 0;
  boost::asio::co_spawn(io, serve(io, app, server, cmd.port, exit_code),
                        [](std::exception_ptr ep) {
                          if (ep) crash::report_and_terminate(ep);
                        });
  // Errors that escape handlers nobody awaits are logged and the loop goes on.
  for (;;) {
    try {
      io.run();
      break;
    } catch (const std::exception& e) {
      log::get("main")->error("{}: {}", "Unhandled exception in the event loop", e.what());
    }
  }
  // Its thread would otherwise outlive the loop it wakes.
  net::stop_helper_process();
  // Nothing a tool, a server or the tunnel started outlives the backend.
  if (int ended = process::end_recorded_groups(); ended > 0)
    log::get("main")->info("Ended {} program group(s) still running at exit", ended);
  shutdown_worker_pool();
  return exit_code;
}
