#include "infra/http/helper_body_slot.hpp"

#include <atomic>
#include <cerrno>
#include <stdexcept>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora::net::wire {

// At the start of the shared memory; the body follows at kDataOffset.
struct SlotHeader {
  std::atomic<std::uint32_t> mapped;  // set by the helper once it can read the slot
  std::atomic<std::uint64_t> taken;   // bodies the helper has copied out
};

namespace {

constexpr std::size_t kPage = 4096;
constexpr std::size_t kDataOffset = kPage;
// Pages come into being as bodies touch them: the size costs nothing until it is used.
constexpr std::size_t kCapacity = 8u << 20;

}  // namespace

std::unique_ptr<BodySlot> BodySlot::create() {
  int fd = ::memfd_create("velmora-http-body", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  if (::ftruncate(fd, static_cast<off_t>(kDataOffset + kCapacity)) != 0) {
    ::close(fd);
    return nullptr;
  }
  void* header = ::mmap(nullptr, kPage, PROT_READ, MAP_SHARED, fd, 0);
  if (header == MAP_FAILED) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<BodySlot>(new BodySlot(fd, static_cast<const SlotHeader*>(header)));
}

BodySlot::~BodySlot() {
  ::munmap(const_cast<SlotHeader*>(header_), kPage);
  ::close(fd_);
}

bool BodySlot::put(std::string_view body) {
  if (body.size() > kCapacity || !header_->mapped.load(std::memory_order_acquire) ||
      header_->taken.load(std::memory_order_acquire) != given_)
    return false;
  // Written through the descriptor: the pages stay out of this process's memory.
  std::size_t done = 0;
  while (done < body.size()) {
    ssize_t n = ::pwrite(fd_, body.data() + done, body.size() - done,
                         static_cast<off_t>(kDataOffset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // the slot stays free: nothing refers to what was written
    done += static_cast<std::size_t>(n);
  }
  ++given_;
  return true;
}

std::unique_ptr<SlotReader> SlotReader::open(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || static_cast<std::size_t>(st.st_size) != kDataOffset + kCapacity)
    return nullptr;
  void* base = ::mmap(nullptr, kDataOffset + kCapacity, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (base == MAP_FAILED) return nullptr;
  auto* reader = new SlotReader(static_cast<char*>(base), kDataOffset + kCapacity);
  reinterpret_cast<SlotHeader*>(base)->mapped.store(1, std::memory_order_release);
  return std::unique_ptr<SlotReader>(reader);
}

SlotReader::~SlotReader() {
  ::munmap(base_, mapped_);
}

std::string SlotReader::take(std::size_t size) {
  if (size > kCapacity) throw std::runtime_error("outbound helper body is larger than its slot");
  std::string body(base_ + kDataOffset, size);
  reinterpret_cast<SlotHeader*>(base_)->taken.fetch_add(1, std::memory_order_release);
  return body;
}

}  // namespace velmora::net::wire
