// The library's one exported symbol: the table of qt_abi.h.
#include "infra/document/plugin/plugin.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace velmora::qtlib {
namespace {

// Set through the table's second entry and read by log(); while it is null, log messages are
// dropped.
std::atomic<VelmoraQtLog> log_hook{nullptr};

// Copies s into a malloc'd buffer with a trailing NUL that the caller returns through the table's
// release entry; if allocation fails, data is null and size 0.
void fill(VelmoraQtBytes* out, const std::string& s) {
  out->data = static_cast<char*>(std::malloc(s.size() + 1));
  out->size = out->data ? s.size() : 0;
  if (out->data) {
    std::memcpy(out->data, s.data(), s.size());
    out->data[s.size()] = '\0';
  }
}

// Returns 1 with the result in out, or 0 with the exception's message in out, so no exception
// crosses the C boundary.
template <class F>
int guarded(VelmoraQtBytes* out, F&& fn) {
  try {
    fill(out, fn());
    return 1;
  } catch (const std::exception& e) {
    fill(out, e.what());
  } catch (...) {
    fill(out, "unknown failure");
  }
  return 0;
}

const VelmoraQtApi kApi = {
    VELMORA_QT_ABI_VERSION,
    [](VelmoraQtLog hook) { log_hook.store(hook); },
    [](VelmoraQtJob job, void* context) { post(job, context); },
    [] { return on_qt_thread() ? 1 : 0; },
    [](VelmoraQtBytes* out) { return guarded(out, [] { return pdf_fonts(); }); },
    [](const char* html, size_t size, VelmoraQtBytes* out) {
      // The size bounds the copy, so html need not end in a NUL.
      return guarded(out, [&] { return layout_pdf(std::string(html, size)); });
    },
    [](const char* path, VelmoraQtBytes* out) { return guarded(out, [&] { return pdf_text(path); }); },
    [](VelmoraQtBytes* bytes) {
      std::free(bytes->data);
      // Resetting makes a second release harmless, since free(nullptr) does nothing.
      bytes->data = nullptr;
      bytes->size = 0;
    },
};

}  // namespace

void log(int level, const char* logger, const std::string& text) {
  if (auto hook = log_hook.load()) hook(level, logger, text.c_str());
}

}  // namespace velmora::qtlib

// C linkage and default visibility keep this name unmangled and exported, so a loader can look it
// up.
extern "C" __attribute__((visibility("default"))) const VelmoraQtApi* velmora_qt_api(void) {
  return &velmora::qtlib::kApi;
}
