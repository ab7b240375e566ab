// Every change of a state file (.env, connector and plugin switches, tokens) goes through here.
// A state file is replaced whole and atomically (common/state_file.hpp), which waits for the disk
// twice: that runs on the worker pool, never on the event loop. Changes of one file run one at
// a time in the order they were asked for, so the file ends with the last one asked for; changes
// of different files run side by side. Each change is queued when the function is called; the
// returned awaitable ends once it is on disk and rethrows its failure.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <sys/types.h>

namespace velmora::state_files {

struct Options {
  mode_t mode = 0600;
  bool make_folder = false;  // create missing folders first (mode 0700)
};

// Replaces `file` with `content`.
[[nodiscard]] boost::asio::awaitable<void> write(std::filesystem::path file, std::string content,
                                                 Options options = {});

// Replaces `file` with what `change` makes of its current text (nullopt when it is missing);
// when `change` returns nullopt the file stays as it is. For formats edited line by line: the
// text read is what every earlier change left.
using Change = std::function<std::optional<std::string>(const std::optional<std::string>& current)>;
[[nodiscard]] boost::asio::awaitable<void> edit(std::filesystem::path file, Change change,
                                                Options options = {});

// Removes `file`; true when there was one (a missing file is no failure).
[[nodiscard]] boost::asio::awaitable<bool> remove(std::filesystem::path file);

// Queues the write without anyone waiting for it; a failure is handed to `failed`, on a worker
// thread.
void write_later(std::filesystem::path file, std::string content, Options options,
                 std::function<void(const std::exception&)> failed);

// Ends once every change queued before the call is done.
[[nodiscard]] boost::asio::awaitable<void> settled();

}  // namespace velmora::state_files
