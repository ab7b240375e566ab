#include "infra/dynlib/shared_library.hpp"

#include <dlfcn.h>

namespace velmora::dynlib {

SharedLibrary::SharedLibrary(const char* soname) : soname_(soname) {
  handle_ = dlopen(soname, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!handle_) {
    const char* e = dlerror();
    error_ = e ? e : soname_ + " cannot be opened";
  }
}

void* SharedLibrary::symbol(const char* name) {
  if (!handle_) return nullptr;
  void* p = dlsym(handle_, name);
  if (!p && error_.empty()) error_ = soname_ + " has no " + name;
  return p;
}

}  // namespace velmora::dynlib
