#include "infra/http/sse_reader.hpp"

namespace velmora::sse {

std::vector<std::string> LineSplitter::feed(std::string_view bytes) {
  std::vector<std::string> out;
  each(bytes, [&](std::string_view l) { out.emplace_back(l); });
  return out;
}

std::vector<std::string> LineSplitter::finish() {
  std::vector<std::string> out;
  if (!partial_.empty()) out.push_back(std::move(partial_));
  partial_.clear();
  after_cr_ = false;
  return out;
}

void Reader::dispatch(std::vector<Event>& out) {
  if (has_data_) out.push_back({event_.empty() ? "message" : std::move(event_), std::move(data_), id_});
  event_.clear();
  data_.clear();
  has_data_ = false;
}

void Reader::line(std::string_view l, std::vector<Event>& out) {
  if (l.empty()) {
    dispatch(out);
    return;
  }
  if (l[0] == ':') return;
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
}

std::vector<Event> Reader::feed(std::string_view bytes) {
  std::vector<Event> out;
  lines_.each(bytes, [&](std::string_view l) { line(l, out); });
  return out;
}

std::vector<Event> Reader::finish() {
  std::vector<Event> out;
  for (const auto& l : lines_.finish()) line(l, out);
  dispatch(out);
  return out;
}

}  // namespace velmora::sse
