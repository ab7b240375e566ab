// The Qt library (PDF layout and PDF text), loaded from beside the program on first use and
// kept for the life of the process.
#pragma once
#include "infra/document/qt_abi.h"

#include <stdexcept>
#include <string>

namespace velmora::qt {

// The library's table; throws std::runtime_error "PDF support is unavailable: ..." when the
// library cannot be loaded (every call fails the same way then).
const VelmoraQtApi& library();
// True once the library has been loaded.
bool library_loaded();

// Calls one of the table's functions that fill bytes: the bytes, or std::runtime_error with
// the library's error text.
template <class F>
std::string take(F&& call) {
  VelmoraQtBytes out{nullptr, 0};
  const int ok = call(&out);
  std::string text = out.data ? std::string(out.data, out.size) : std::string();
  library().release(&out);
  if (!ok) throw std::runtime_error(text.empty() ? "PDF support failed" : text);
  return text;
}

}  // namespace velmora::qt
