// Server-Sent Events parsing that gives the same result whatever the split points of the
// bytes: lines end at LF, CRLF or CR (a CR at the end of one piece and an LF at the start of
// the next are one line end).
#pragma once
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

 private:
  std::string partial_;
  bool after_cr_ = false;
};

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

 private:
  void line(const std::string& l, std::vector<Event>& out);
  void dispatch(std::vector<Event>& out);
  LineSplitter lines_;
  std::string event_;
  std::string data_;
  std::string id_;
  bool has_data_ = false;
};

}  // namespace velmora::sse
