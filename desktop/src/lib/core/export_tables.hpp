// The constant tables of the embedded web export, generated at build time.
#pragma once
#include <cstddef>
#include <cstdint>

namespace velmora::desktop {

struct ExportAsset {
  const char* key;  // "/index.html": path below the export root with a leading "/"
  std::uint32_t offset;
  std::uint32_t size;  // bytes of its Brotli stream in the blob
};

struct ExportPage {
  const char* key;
  const char* const* hashes;  // hash sources of the page's inline scripts, document order
  std::uint32_t count;
};

struct ExportTables {
  const ExportAsset* assets;  // sorted by key
  std::size_t asset_count;
  const unsigned char* blob;
  const char* const* script_hashes;
  std::size_t script_hash_count;
  const ExportPage* pages;  // sorted by key
  std::size_t page_count;
};

// Defined by the generated export library linked into the program.
const ExportTables& embedded_export();

inline constexpr const char* kStyleNoncePlaceholder = "__VELMORA_STYLE_NONCE_8f2c41__";
inline constexpr const char* kScriptNoncePlaceholder = "__VELMORA_SCRIPT_NONCE_8f2c41__";

}  // namespace velmora::desktop
