// A large request body goes to the outbound helper through memory the two processes share, not
// through the pipe: one copy in each process instead of two through the kernel's pipe buffers,
// which on a request of a long conversation costs a noticeable part of the turn. The slot holds
// one body at a time; a body that finds it still taken (or too large) goes by the pipe.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace velmora::net::wire {

// Bodies smaller than this go by the pipe: the slot would not pay for itself.
inline constexpr std::size_t kSlotFrom = 64 * 1024;
// The descriptor the helper finds the slot's memory on.
inline constexpr int kSlotDescriptor = 3;

struct SlotHeader;

// The backend's end: writes bodies into the slot (without mapping its pages into this process).
class BodySlot {
 public:
  // Null when the system gives no shared memory: every body then goes by the pipe.
  static std::unique_ptr<BodySlot> create();
  ~BodySlot();
  BodySlot(const BodySlot&) = delete;
  BodySlot& operator=(const BodySlot&) = delete;

  // The descriptor to hand to the helper.
  int fd() const { return fd_; }
  // Places `body` in the slot; false when the helper has not mapped it yet, has not taken the
  // last body yet, or the body does not fit.
  bool put(std::string_view body);

 private:
  BodySlot(int fd, const SlotHeader* header) : fd_(fd), header_(header) {}
  int fd_;
  const SlotHeader* header_;
  std::uint64_t given_ = 0;
};

// The helper's end.
class SlotReader {
 public:
  // Null when `fd` holds no slot.
  static std::unique_ptr<SlotReader> open(int fd);
  ~SlotReader();
  SlotReader(const SlotReader&) = delete;
  SlotReader& operator=(const SlotReader&) = delete;

  // Copies out the body of `size` bytes the backend placed and frees the slot for the next.
  // Throws std::runtime_error when `size` cannot be a body of the slot.
  std::string take(std::size_t size);

 private:
  SlotReader(char* base, std::size_t mapped) : base_(base), mapped_(mapped) {}
  char* base_;
  std::size_t mapped_;
};

}  // namespace velmora::net::wire
