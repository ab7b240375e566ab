/*
 * Sets up the spawn attributes shared by every child start, and builds the null-terminated
 * argument arrays that posix_spawn takes. The attribute object is filled in once by the
 * constructor and released by the destructor, so it must outlive each posix_spawn call that uses
 * get().
 */
#include "common/spawn_attrs.hpp"

#include <csignal>

namespace velmora {

OwnGroupSpawnAttrs::OwnGroupSpawnAttrs() {
  posix_spawnattr_init(&attr_);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setflags(&attr_,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  // Group 0 makes the child the leader of a new process group whose id equals its own pid.
  posix_spawnattr_setpgroup(&attr_, 0);
  posix_spawnattr_setsigdefault(&attr_, &all);
  posix_spawnattr_setsigmask(&attr_, &none);
}

OwnGroupSpawnAttrs::~OwnGroupSpawnAttrs() { posix_spawnattr_destroy(&attr_); }

std::vector<char*> c_string_array(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  // The pointers alias each string's buffer, so changing or resizing `strings` afterwards leaves
  // them dangling.
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace velmora
