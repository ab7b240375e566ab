/*
 * Builds argument vectors for zenity dialogs and xdg-open, parses what the dialogs print, and runs
 * programs either to their end with captured output or detached. Spawn failures become
 * std::runtime_error messages prefixed with the program name, so callers handle one exception type
 * for those.
 */
#include "domain/files/platform.hpp"

#include "common/child_process.hpp"

#include <stdexcept>

namespace velmora::platform {
namespace {

std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

}  // namespace

std::vector<std::string> file_dialog_command(bool multiple, const std::string& title) {
  // The title is one argument, so spaces or quotes in it need no escaping.
  std::vector<std::string> argv{"zenity", "--file-selection", "--title=" + title};
  if (multiple) {
    argv.push_back("--multiple");
    // parse_file_dialog_output splits on this same '|'.
    argv.push_back("--separator=|");
  }
  return argv;
}

std::vector<std::string> folder_dialog_command(const std::string& title) {
  return {"zenity", "--file-selection", "--directory", "--title=" + title};
}

std::vector<std::string> parse_file_dialog_output(const std::string& output) {
  std::vector<std::string> out;
  // Trimming drops surrounding whitespace such as a final newline.
  std::string text = trim(output);
  std::size_t start = 0;
  // The <= takes the piece after the last '|': 'a||b' yields a and b, and empty output yields
  // nothing.
  while (start <= text.size()) {
    auto bar = text.find('|', start);
    if (bar == std::string::npos) bar = text.size();
    std::string piece = text.substr(start, bar - start);
    if (!piece.empty()) out.push_back(piece);
    start = bar + 1;
  }
  return out;
}

std::optional<std::string> parse_folder_dialog_output(const std::string& output) {
  std::string text = trim(output);
  if (text.empty()) return std::nullopt;
  return text;
}

std::vector<std::string> open_command(const std::string& path) { return {"xdg-open", path}; }

boost::asio::awaitable<CapturedRun> run_captured(std::vector<std::string> argv,
                                                 std::chrono::milliseconds timeout) {
  // Taken before argv is moved into spec, for the messages below.
  std::string name = argv.empty() ? std::string() : argv.front();
  process::Spec spec;
  spec.argv = std::move(argv);
  spec.search_path = true;
  process::RunLimits limits;
  limits.timeout = timeout;
  process::RunResult res;
  std::string failure;
  try {
    auto run = process::run(std::move(spec), std::move(limits));
    res = co_await std::move(run);
  } catch (const process::SpawnError& e) {
    failure = name + ": " + e.what();
  }
  if (!failure.empty()) throw std::runtime_error(failure);
  // A non-zero exit is not an error here; the caller reads exit_code.
  if (res.timed_out) throw std::runtime_error(name + " timed out");
  co_return CapturedRun{res.exit_code, std::move(res.out), std::move(res.err)};
}

void start_detached(const boost::asio::any_io_executor& ex, const std::vector<std::string>& argv) {
  process::Spec spec;
  spec.argv = argv;
  spec.search_path = true;
  spec.stdout_mode = process::Output::null;
  spec.stderr_mode = process::Output::null;
  // With end_with_parent off and the child detached, the started program keeps running after this
  // returns.
  spec.end_with_parent = false;
  try {
    process::Child::start(ex, std::move(spec)).detach();
  } catch (const process::SpawnError& e) {
    throw std::runtime_error((argv.empty() ? std::string() : argv.front()) + ": " + e.what());
  }
}

}  // namespace velmora::platform
