/*
 * Opens libzip once and binds each of its used functions into a ZipLibrary. zip_library returns
 * that table, or throws on every call when the library or any function was missing.
 */
#include "infra/document/zip_library.hpp"

#include "infra/dynlib/shared_library.hpp"

#include <stdexcept>
#include <string>

namespace velmora {
namespace {

struct Loaded {
  ZipLibrary lib{};
  std::string error;
};

Loaded load() {
  Loaded r;
  // The soname of the ABI that <zip.h> describes.
  dynlib::SharedLibrary so("libzip.so.4");
  auto& l = r.lib;
  so.bind(l.open, "zip_open");
  so.bind(l.discard, "zip_discard");
  so.bind(l.error_init_with_code, "zip_error_init_with_code");
  so.bind(l.error_strerror, "zip_error_strerror");
  so.bind(l.error_fini, "zip_error_fini");
  so.bind(l.name_locate, "zip_name_locate");
  so.bind(l.stat_index, "zip_stat_index");
  so.bind(l.fopen_index, "zip_fopen_index");
  so.bind(l.fread, "zip_fread");
  so.bind(l.fclose, "zip_fclose");
  so.bind(l.strerror, "zip_strerror");
  so.bind(l.file_strerror, "zip_file_strerror");
  // Only the first failure is reported: a failed open leaves every slot null without adding more
  // errors.
  r.error = so.error();
  return r;
}

}  // namespace

const ZipLibrary& zip_library() {
  static const Loaded once = load();
  if (!once.error.empty()) throw std::runtime_error("Office documents cannot be read: " + once.error);
  return once.lib;
}

}  // namespace velmora
