/*
 * LineSplitter and Reader get their list-returning entry points here, built on the callback
 * templates, along with the event state machine. line() folds one field line into the pending
 * event, and dispatch() moves a finished event into ready_ for the caller's callback.
 */
#include "infra/http/sse_reader.hpp"

namespace velmora::sse {

std::vector<std::string> LineSplitter::feed(std::string_view bytes) {
  std::vector<std::string> out;
  each(bytes, [&](std::string_view l) { out.emplace_back(l); });
  return out;
}

std::vector<std::string> LineSplitter::finish() {
  std::vector<std::string> out;
  // Resetting after_cr_ here too means a reused splitter does not skip a leading LF of the next
  // stream.
  if (!partial_.empty()) out.push_back(std::move(partial_));
  partial_.clear();
  after_cr_ = false;
  return out;
}

bool Reader::dispatch() {
  const bool ready = has_data_;
  if (ready) {
    if (event_.empty()) ready_.event = "message";
    else ready_.event.swap(event_);
    ready_.data.swap(data_);
    // id_ is copied, not swapped or cleared, so the last id stays with later events that set none.
    ready_.id = id_;
  }
  event_.clear();
  data_.clear();
  has_data_ = false;
  return ready;
}

bool Reader::line(std::string_view l) {
  if (l.empty()) return dispatch();
  if (l[0] == ':') return false;
  auto colon = l.find(':');
  std::string_view field = l.substr(0, colon);
  std::string_view value;
  if (colon != std::string_view::npos) {
    value = l.substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    if (has_data_) data_ += '\n';
    data_ += value;
    has_data_ = true;
  } else if (field == "event") {
    event_ = value;
  } else if (field == "id") {
    id_ = value;
  }
  return false;
}

std::vector<Event> Reader::feed(std::string_view bytes) {
  std::vector<Event> out;
  each(bytes, [&](const Event& ev) { out.push_back(ev); });
  return out;
}

std::vector<Event> Reader::finish() {
  std::vector<Event> out;
  each_at_end([&](const Event& ev) { out.push_back(ev); });
  return out;
}

}  // namespace velmora::sse
