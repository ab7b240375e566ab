// What the files API asks of the desktop platform: native file and folder dialogs, and opening a
// path with the system's default program. Programs are started from argument vectors (never a
// shell line); each system adds its own command forms here.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace velmora::platform {

std::vector<std::string> file_dialog_command(bool multiple, const std::string& title);
std::vector<std::string> folder_dialog_command(const std::string& title);
// The chosen paths of a file dialog's output, empty pieces dropped.
std::vector<std::string> parse_file_dialog_output(const std::string& output);
// The chosen folder of a folder dialog's output, none when it printed nothing.
std::optional<std::string> parse_folder_dialog_output(const std::string& output);
std::vector<std::string> open_command(const std::string& path);

struct CapturedRun {
  int exit_code = 0;
  std::string out;
  std::string err;
};
// Runs a program (looked up on PATH) to its end with its output captured. Throws
// std::runtime_error when it cannot start or does not end within `timeout` (it is then killed).
boost::asio::awaitable<CapturedRun> run_captured(std::vector<std::string> argv,
                                                 std::chrono::milliseconds timeout);
// Starts a program without waiting for it; it may outlive the backend (the file it opens stays
// open). Throws std::runtime_error when it cannot start.
void start_detached(const boost::asio::any_io_executor& ex, const std::vector<std::string>& argv);

}  // namespace velmora::platform
