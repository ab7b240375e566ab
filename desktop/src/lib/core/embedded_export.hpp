// Serving the embedded web export: key resolution of a request path, decompression and the
// content-security policy of each page (configured policy + script hashes + fresh nonces).
#pragma once
#include "lib/core/export_tables.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::desktop {

// The frame page of the artifact previews (see EmbeddedExport::serve).
inline constexpr std::string_view kPreviewFrameKey = "/preview/frame.html";

struct ServedAsset {
  std::string key;
  std::string bytes;
  std::string content_type;
  std::optional<std::string> policy;  // Content-Security-Policy, pages only
};

class EmbeddedExport {
 public:
  EmbeddedExport(const ExportTables& tables, std::string configured_policy);

  // Decompressed bytes of an exact key, or none.
  std::optional<std::string> lookup(std::string_view key) const;
  // Script hash list followed by the page's own hashes.
  std::vector<std::string> page_hashes(std::string_view key) const;
  // The key that a request path (no query or fragment) resolves to; always an asset.
  std::string resolve_key(std::string_view request_path) const;
  // Everything the scheme handler answers for a request path.
  ServedAsset serve(std::string_view request_path) const;

 private:
  const ExportAsset* find(std::string_view key) const;
  const ExportTables& tables_;
  std::string policy_;
};

// Assembles a page policy: adds 'self', the nonces and the hash sources to script-src
// (and the style nonces to style-src) when there are any.
std::string assemble_policy(std::string_view configured,
                            const std::vector<std::string>& script_nonces,
                            const std::vector<std::string>& script_hashes,
                            const std::vector<std::string>& style_nonces);

std::string content_type_for(std::string_view key, std::string_view bytes);

}  // namespace velmora::desktop
