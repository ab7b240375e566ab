/*
 * Loads the Qt library from the program's directory on first use and hands out its function table.
 * post and on_qt_thread forward to the table, and extract_pdf_text calls its pdf_text through
 * take. A failed load is remembered, so every later library() call throws with the same error.
 */
#include "infra/document/qt_library.hpp"

#include "core/log/log.hpp"
#include "infra/document/qt_app.hpp"

#include <dlfcn.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>

namespace velmora::qt {
namespace {

constexpr const char* kLibraryFile = "libvelmora-qt.so";

// Set only after a successful load, so on_qt_thread can answer without loading the library.
std::atomic<const VelmoraQtApi*> loaded{nullptr};

// A null logger name falls back to "utils", and any level other than 0 to 2 logs as an error.
void log_line(int level, const char* logger, const char* text) {
  auto l = log::get(logger ? logger : "utils");
  switch (level) {
    case 0: l->debug("{}", text); break;
    case 1: l->info("{}", text); break;
    case 2: l->warn("{}", text); break;
    default: l->error("{}", text); break;
  }
}

std::filesystem::path program_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // If the link cannot be read, the path is empty and the bare file name is used, which dlopen
  // then searches for in its usual library paths.
  return ec ? std::filesystem::path() : exe.parent_path();
}

struct Load {
  const VelmoraQtApi* api = nullptr;
  std::string error;
};

Load load() {
  Load r;
  const std::string path = (program_dir() / kLibraryFile).string();
  // Never unloaded: the library's Qt thread runs until the process ends.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!handle) {
    const char* e = dlerror();
    // When dlerror gives nothing, the path stands as the error.
    r.error = e ? e : path;
    return r;
  }
  auto entry = reinterpret_cast<VelmoraQtEntry>(dlsym(handle, VELMORA_QT_ENTRY));
  const VelmoraQtApi* api = entry ? entry() : nullptr;
  // A missing entry symbol, a null table and a version mismatch are all reported the same way.
  if (!api || api->version != VELMORA_QT_ABI_VERSION) {
    r.error = path + " does not match this program";
    return r;
  }
  // The log hook is set before the table is published.
  api->set_log(&log_line);
  r.api = api;
  return r;
}

}  // namespace

const VelmoraQtApi& library() {
  // A static local, so the load runs once even with concurrent first callers, and its outcome,
  // including a failure, is kept.
  static const Load once = [] {
    Load l = load();
    if (l.api) {
      loaded.store(l.api);
      log::get("utils")->info("Loaded the PDF library");
    } else {
      log::get("utils")->error("PDF support is unavailable: {}", l.error);
    }
    return l;
  }();
  if (!once.api) throw std::runtime_error("PDF support is unavailable: " + once.error);
  return *once.api;
}

bool library_loaded() { return loaded.load() != nullptr; }

void post(std::function<void()> job) {
  const VelmoraQtApi& api = library();
  // A heap copy is passed through the C context pointer. The trampoline takes ownership and
  // deletes it after running, even if the job throws.
  auto* owned = new std::function<void()>(std::move(job));
  api.post(
      [](void* context) {
        std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(context));
        (*fn)();
      },
      owned);
}

bool on_qt_thread() {
  const VelmoraQtApi* api = loaded.load();
  return api && api->on_qt_thread();
}

}  // namespace velmora::qt

namespace velmora {

std::string extract_pdf_text(const std::string& file_path) {
  const VelmoraQtApi& api = qt::library();
  return qt::take([&](VelmoraQtBytes* out) { return api.pdf_text(file_path.c_str(), out); });
}

}  // namespace velmora
