// A system library opened when first needed rather than by the program loader, so that an
// idle backend maps neither it nor the libraries it depends on.
#pragma once
#include <string>
#include <type_traits>

namespace velmora::dynlib {

class SharedLibrary {
 public:
  enum class Lifetime {
    process,  // never closed: threads and handles made through it may outlive any owner
    owner,    // closed with this object, for an owner that knows nothing made through it remains
  };

  // Opens `soname`. A failure is kept in error().
  explicit SharedLibrary(const char* soname, Lifetime lifetime = Lifetime::process);
  ~SharedLibrary();
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // Sets `slot` to the library's function `name`; a missing one is kept in error().
  template <class F>
  void bind(F*& slot, const char* name) {
    static_assert(std::is_function_v<F>);
    slot = reinterpret_cast<F*>(symbol(name));
  }

  // Empty while the library and every bound function were found.
  const std::string& error() const { return error_; }

 private:
  void* symbol(const char* name);

  std::string soname_;
  void* handle_ = nullptr;
  Lifetime lifetime_;
  std::string error_;
};

}  // namespace velmora::dynlib
