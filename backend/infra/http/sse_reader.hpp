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
  friend class Reader;
  // Where the lines of a new piece start: after the LF of a CRLF split across pieces.
  std::size_t start(std::string_view bytes) {
    if (after_cr_ && !bytes.empty()) {
      after_cr_ = false;
      if (bytes[0] == '\n') return 1;
    }
    return 0;
  }
  bool between_lines() const { return partial_.empty() && !after_cr_; }
  // Hands over the line at `i`, or keeps the unterminated rest; returns where the next starts.
  template <class F>
  std::size_t one(std::string_view bytes, std::size_t i, std::size_t& lf_at, F&& on_line);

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
std::size_t LineSplitter::one(std::string_view bytes, std::size_t i, std::size_t& lf_at, F&& on_line) {
  const std::size_t end = line_end(bytes, i, lf_at);
  if (end == std::string_view::npos) {
    partial_.append(bytes.substr(i));
    return bytes.size();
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
  return i;
}

template <class F>
void LineSplitter::each(std::string_view bytes, F&& on_line) {
  std::size_t lf_at = std::string_view::npos;
  for (std::size_t i = start(bytes); i < bytes.size();) i = one(bytes, i, lf_at, on_line);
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
  // As each(), handing over only each event's data (a view valid during the call). Events of a
  // single "data:" line are read where they lie, without copying: the shape of a fast stream.
  template <class F>
  void each_data(std::string_view bytes, F&& on_data);

 private:
  // The events of one "data:" line and the blank line after it, from `i` on; returns where
  // the first line of another kind starts.
  template <class F>
  static std::size_t plain_events(std::string_view bytes, std::size_t i, F& on_data);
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

template <class F>
std::size_t Reader::plain_events(std::string_view bytes, std::size_t i, F& on_data) {
  static constexpr std::string_view kData = "data:";
  for (;;) {
    if (bytes.size() - i < kData.size() + 2 || bytes.compare(i, kData.size(), kData) != 0) return i;
    const char* from = bytes.data() + i + kData.size();
    const void* lf = std::memchr(from, '\n', bytes.size() - i - kData.size());
    if (!lf) return i;
    const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(lf) - bytes.data());
    // Only the blank line, here, ends the event.
    if (end + 1 >= bytes.size() || bytes[end + 1] != '\n') return i;
    std::string_view value(from, end - i - kData.size());
    if (std::memchr(value.data(), '\r', value.size())) return i;  // a CR ends a line too
    if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
    on_data(value);
    i = end + 2;
  }
}

template <class F>
void Reader::each_data(std::string_view bytes, F&& on_data) {
  std::size_t lf_at = std::string_view::npos;
  std::size_t i = lines_.start(bytes);
  while (i < bytes.size()) {
    if (!has_data_ && event_.empty() && lines_.between_lines()) {
      i = plain_events(bytes, i, on_data);
      if (i >= bytes.size()) break;
    }
    i = lines_.one(bytes, i, lf_at, [&](std::string_view l) {
      if (line(l)) on_data(std::string_view(ready_.data));
    });
  }
}

}  // namespace velmora::sse
