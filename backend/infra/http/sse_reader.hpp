// Server-Sent Events parsing that gives the same result whatever the split points of the
// bytes: lines end at LF, CRLF or CR (a CR at the end of one piece and an LF at the start of
// the next are one line end).
#pragma once
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::sse {

// Splits bytes into lines without their line ends.
class LineSplitter {
 public:
  std::vector<std::string> feed(std::string_view bytes);
  // The unterminated rest at the end of the stream, if any.
  std::vector<std::string> finish();
  // Hands each complete line to `on_line` (a view valid during the call).
  template <class F>
  void each(std::string_view bytes, F&& on_line);

 private:
  // The first CR or LF at or after `from` (npos when none): find_first_of would look each byte
  // up in the set of two, this finds the LF and then a CR before it. `lf_at` keeps the LF found
  // for the lines before it, so CR-only line ends do not rescan the rest of the piece per line.
  static std::size_t line_end(std::string_view bytes, std::size_t from, std::size_t& lf_at) {
    const char* at = bytes.data();
    if (lf_at < from || lf_at == std::string_view::npos) {
      const void* lf = std::memchr(at + from, '\n', bytes.size() - from);
      lf_at = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - at) : bytes.size();
    }
    if (const void* cr = std::memchr(at + from, '\r', lf_at - from))
      return static_cast<std::size_t>(static_cast<const char*>(cr) - at);
    return lf_at < bytes.size() ? lf_at : std::string_view::npos;
  }
  std::string partial_;
  bool after_cr_ = false;
};

template <class F>
void LineSplitter::each(std::string_view bytes, F&& on_line) {
  std::size_t i = 0;
  std::size_t lf_at = std::string_view::npos;
  if (after_cr_ && !bytes.empty()) {
    after_cr_ = false;
    if (bytes[0] == '\n') i = 1;  // the LF of a CRLF split across pieces
  }
  while (i < bytes.size()) {
    std::size_t end = line_end(bytes, i, lf_at);
    if (end == std::string_view::npos) {
      partial_.append(bytes.substr(i));
      return;
    }
    if (partial_.empty()) {
      on_line(bytes.substr(i, end - i));
    } else {
      partial_.append(bytes.substr(i, end - i));
      on_line(std::string_view(partial_));
      partial_.clear();
    }
    i = end + 1;
    if (bytes[end] == '\r') {
      if (i < bytes.size()) {
        if (bytes[i] == '\n') ++i;
      } else {
        after_cr_ = true;
      }
    }
  }
}

struct Event {
  std::string event;  // "message" unless an "event:" field named it
  std::string data;   // "data:" lines joined with "\n"
  std::string id;
};

// Assembles events from lines; comment lines (beginning with ':') and unknown fields are
// ignored; an event is dispatched at an empty line when it has data.
class Reader {
 public:
  std::vector<Event> feed(std::string_view bytes);
  // End of stream: an event whose blank line never came is dispatched as well.
  std::vector<Event> finish();
  // As feed() and finish(), handing each event to `on_event` (valid during the call): a fast
  // stream's events are read into the same buffers instead of a new list per read.
  template <class F>
  void each(std::string_view bytes, F&& on_event);
  template <class F>
  void each_at_end(F&& on_event);

 private:
  // True when the line completed an event, which is then in ready_.
  bool line(std::string_view l);
  bool dispatch();
  LineSplitter lines_;
  std::string event_;
  std::string data_;
  std::string id_;
  bool has_data_ = false;
  Event ready_;
};

template <class F>
void Reader::each(std::string_view bytes, F&& on_event) {
  lines_.each(bytes, [&](std::string_view l) {
    if (line(l)) on_event(static_cast<const Event&>(ready_));
  });
}

template <class F>
void Reader::each_at_end(F&& on_event) {
  for (const auto& l : lines_.finish())
    if (line(l)) on_event(static_cast<const Event&>(ready_));
  if (dispatch()) on_event(static_cast<const Event&>(ready_));
}

}  // namespace velmora::sse
