// What every child program start shares: its own process group (so the whole tree can be ended
// at once) with default signal dispositions and an empty signal mask, since both programs ignore
// SIGPIPE and a child would otherwise inherit that; and the argument arrays posix_spawn takes.
#pragma once
#include <spawn.h>

#include <string>
#include <vector>

namespace velmora {

class OwnGroupSpawnAttrs {
 public:
  OwnGroupSpawnAttrs();
  ~OwnGroupSpawnAttrs();
  OwnGroupSpawnAttrs(const OwnGroupSpawnAttrs&) = delete;
  OwnGroupSpawnAttrs& operator=(const OwnGroupSpawnAttrs&) = delete;

  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// Null-terminated pointers into `strings`, which must outlive the result.
std::vector<char*> c_string_array(std::vector<std::string>& strings);

}  // namespace velmora
