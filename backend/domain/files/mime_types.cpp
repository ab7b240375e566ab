/*
 * Maps a file name's extension, in any letter case, to a MIME type through a fixed table built
 * once, on the first call.
 */
#include "domain/files/mime_types.hpp"

#include <algorithm>
#include <filesystem>
#include <unordered_map>

namespace velmora::files {

std::optional<std::string> guess_mime_type(const std::string& name) {
  // Keys carry the leading dot because path::extension returns it.
  static const std::unordered_map<std::string, std::string> kTypes = {
      {".txt", "text/plain"}, {".md", "text/markdown"}, {".markdown", "text/markdown"},
      {".csv", "text/csv"}, {".tsv", "text/tab-separated-values"}, {".html", "text/html"},
      {".htm", "text/html"}, {".css", "text/css"}, {".js", "text/javascript"},
      {".mjs", "text/javascript"}, {".json", "application/json"}, {".xml", "application/xml"},
      {".yaml", "application/yaml"}, {".yml", "application/yaml"}, {".py", "text/x-python"},
      {".c", "text/x-c"}, {".h", "text/x-c"}, {".cpp", "text/x-c++"}, {".hpp", "text/x-c++"},
      {".java", "text/x-java"}, {".sh", "application/x-sh"}, {".ts", "video/mp2t"},
      {".pdf", "application/pdf"}, {".rtf", "application/rtf"}, {".zip", "application/zip"},
      {".gz", "application/gzip"}, {".tar", "application/x-tar"}, {".7z", "application/x-7z-compressed"},
      {".doc", "application/msword"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".xls", "application/vnd.ms-excel"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".ppt", "application/vnd.ms-powerpoint"},
      {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {".odt", "application/vnd.oasis.opendocument.text"},
      {".ods", "application/vnd.oasis.opendocument.spreadsheet"},
      {".png", "image/png"}, {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".gif", "image/gif"},
      {".webp", "image/webp"}, {".bmp", "image/bmp"}, {".svg", "image/svg+xml"},
      {".ico", "image/vnd.microsoft.icon"}, {".tif", "image/tiff"}, {".tiff", "image/tiff"},
      {".mp3", "audio/mpeg"}, {".wav", "audio/x-wav"}, {".ogg", "audio/ogg"}, {".flac", "audio/flac"},
      {".mp4", "video/mp4"}, {".mov", "video/quicktime"}, {".webm", "video/webm"},
      {".avi", "video/x-msvideo"}, {".wasm", "application/wasm"}, {".woff", "font/woff"},
      {".woff2", "font/woff2"}, {".ttf", "font/ttf"}, {".otf", "font/otf"},
      {".epub", "application/epub+zip"}, {".ics", "text/calendar"}, {".sql", "application/sql"}};
  // The extension runs from the last dot of the file name: 'a.tar.gz' gives '.gz', while
  // 'Makefile' and '.bashrc' give an empty string, which finds nothing.
  std::string ext = std::filesystem::path(name).extension().string();
  // Lower-casing lets 'PHOTO.JPG' find '.jpg'.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  auto it = kTypes.find(ext);
  // Unknown extensions give none rather than a default type.
  if (it == kTypes.end()) return std::nullopt;
  return it->second;
}

}  // namespace velmora::files
