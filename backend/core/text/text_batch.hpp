// Short texts kept back to back in one buffer: a fast model's thousands of text deltas cost no
// string each on their way from the stream to the subscribers.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

class TextBatch {
 public:
  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  // Text i.
  std::string_view operator[](std::size_t i) const {
    const std::uint32_t from = i ? ends_[i - 1] : 0;
    return std::string_view(bytes_).substr(from, ends_[i] - from);
  }
  // Every text, joined.
  const std::string& joined() const { return bytes_; }
  void push_back(std::string_view text) {
    bytes_ += text;
    ends_.push_back(static_cast<std::uint32_t>(bytes_.size()));
  }
  // Texts [from, from + count) of `other`, after these.
  void append(const TextBatch& other, std::size_t from, std::size_t count) {
    if (count == 0) return;
    const std::uint32_t begin = from ? other.ends_[from - 1] : 0;
    const std::uint32_t shift = static_cast<std::uint32_t>(bytes_.size()) - begin;
    bytes_.append(other.bytes_, begin, other.ends_[from + count - 1] - begin);
    for (std::size_t i = from; i < from + count; ++i) ends_.push_back(other.ends_[i] + shift);
  }
  void clear() {
    bytes_.clear();
    ends_.clear();
  }
 private:
  std::string bytes_;
  std::vector<std::uint32_t> ends_;
};

}  // namespace velmora
