// Inside the Qt library: what its parts share. Nothing here is seen by the backend, which
// speaks to the library only through qt_abi.h.
#pragma once
#include "infra/document/qt_abi.h"

#include <string>

namespace velmora::qtlib {

// A log line through the backend's logger (dropped until the backend has set its hook).
void log(int level, const char* logger, const std::string& text);
enum Level { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };

void post(VelmoraQtJob job, void* context);
bool on_qt_thread();

// Throw std::exception on failure; run on the Qt thread.
std::string pdf_fonts();
std::string layout_pdf(const std::string& html);
// Any thread.
std::string pdf_text(const std::string& path);

}  // namespace velmora::qtlib
