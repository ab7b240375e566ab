// File reading and writing shared by the file tools.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace velmora::tool_io {

// The whole file as bytes; throws std::system_error (with the errno) when it cannot be read and
// std::runtime_error "Not a regular file: {path}" for FIFOs, devices and sockets.
std::string read_bytes(const std::string& path);

// Opens a regular file for reading with the refusals of read_bytes; the caller closes the
// descriptor.
int open_regular(const std::string& path);

// CR LF and lone CR line ends turned into LF.
std::string normalize_newlines(std::string_view text);

// Replaces the file's content atomically (write_file_atomic of the state files),
// keeping the permission bits of a file that already exists. Throws std::system_error.
void write_atomic(const std::string& path, std::string_view content);

}  // namespace velmora::tool_io
