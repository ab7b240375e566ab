// Plain text of the document formats that the read tool and the full-text index understand:
// PDF (per page), DOCX (paragraphs with heading marks, then tables), XLSX (sheets of tab-separated
// rows with cached formula values) and PPTX (slides in presentation order). Thread-safe; blocking.
#pragma once
#include <stdexcept>
#include <string>

namespace velmora {

// True when the extension (any letter case) is .pdf, .docx, .xlsx or .pptx.
bool is_supported_binary(const std::string& file_path);

// The document's text. Throws std::runtime_error: "Unsupported format: {extension}" for other
// extensions, or the reader's own failure text for a damaged file.
std::string extract_document(const std::string& file_path);

}  // namespace velmora
