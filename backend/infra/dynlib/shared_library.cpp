/*
 * Wraps dlopen and dlsym, keeps only the first failure in error_, and closes the handle on
 * destruction only when the lifetime is owner.
 */
#include "infra/dynlib/shared_library.hpp"

#include <dlfcn.h>

namespace velmora::dynlib {

SharedLibrary::SharedLibrary(const char* soname, Lifetime lifetime) : soname_(soname), lifetime_(lifetime) {
  // RTLD_NODELETE keeps a process-lifetime library mapped even after a dlclose.
  handle_ = dlopen(soname, RTLD_NOW | RTLD_LOCAL | (lifetime == Lifetime::process ? RTLD_NODELETE : 0));
  if (!handle_) {
    const char* e = dlerror();
    error_ = e ? e : soname_ + " cannot be opened";
  }
}

SharedLibrary::~SharedLibrary() {
  if (handle_ && lifetime_ == Lifetime::owner) dlclose(handle_);
}

void* SharedLibrary::symbol(const char* name) {
  if (!handle_) return nullptr;
  void* p = dlsym(handle_, name);
  // Only the first missing name is recorded; when opening failed, the function returns null and
  // adds nothing.
  if (!p && error_.empty()) error_ = soname_ + " has no " + name;
  return p;
}

}  // namespace velmora::dynlib
