// An incremental multipart/form-data parser: bytes may arrive split at any point; each part's
// headers come first, then its data in pieces, then its end. A piece of data handed to on_data
// lies either in the bytes of the current feed() call or in the parser's own buffer.
#pragma once
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velmora::files {

struct MultipartError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct PartHeaders {
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string name;                            // of Content-Disposition
  std::optional<std::string> filename;         // of Content-Disposition
  std::optional<std::string> content_type;
};

// The boundary parameter of a multipart Content-Type, or none.
std::optional<std::string> multipart_boundary(std::string_view content_type);

class MultipartParser {
 public:
  struct Callbacks {
    std::function<void(const PartHeaders&)> on_part_begin;
    std::function<void(std::string_view)> on_data;
    std::function<void()> on_part_end;
  };
  MultipartParser(std::string boundary, Callbacks callbacks);
  // Throws MultipartError on malformed input.
  void feed(std::string_view bytes);
  // Throws MultipartError when the closing boundary has not been seen.
  void finish();
  bool done() const { return state_ == State::Done; }

 private:
  enum class State { Preamble, AfterBoundary, Headers, Body, Done };
  bool pass_through(std::string_view bytes);
  void process();
  std::string delimiter_;  // "\r\n--" + boundary
  Callbacks cb_;
  std::string buf_;
  State state_ = State::Preamble;
};

}  // namespace velmora::files
