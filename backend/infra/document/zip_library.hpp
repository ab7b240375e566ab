// libzip's entry points, opened when an Office document is first read (libzip brings libcrypto
// along, which an idle backend does not otherwise need).
#pragma once
#include <zip.h>

namespace velmora {

struct ZipLibrary {
  decltype(&::zip_open) open;
  decltype(&::zip_discard) discard;
  decltype(&::zip_error_init_with_code) error_init_with_code;
  decltype(&::zip_error_strerror) error_strerror;
  decltype(&::zip_error_fini) error_fini;
  decltype(&::zip_name_locate) name_locate;
  decltype(&::zip_stat_index) stat_index;
  decltype(&::zip_fopen_index) fopen_index;
  decltype(&::zip_fread) fread;
  decltype(&::zip_fclose) fclose;
  decltype(&::zip_strerror) strerror;
  decltype(&::zip_file_strerror) file_strerror;
};

// Opens the library once; throws std::runtime_error naming what is missing.
const ZipLibrary& zip_library();

}  // namespace velmora
