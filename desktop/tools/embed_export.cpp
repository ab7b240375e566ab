// Build-time packer of the web export: every file becomes one Brotli stream in a blob
// (linked in through .incbin), with the SHA-256 hash sources of every script file and of
// every inline script of each page, and a nonce placeholder in every inline style element.
//   velmora-embed-export <export dir> <output dir>
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char* kStyleNoncePlaceholder = "__VELMORA_STYLE_NONCE_8f2c41__";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string hash_source(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  std::string b64(4 * ((len + 2) / 3), '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(len));
  b64.resize(static_cast<std::size_t>(n));
  return "'sha256-" + b64 + "'";
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool has_attribute(const std::string& tag_lower, const std::string& name) {
  std::size_t pos = 0;
  while ((pos = tag_lower.find(name, pos)) != std::string::npos) {
    char before = pos > 0 ? tag_lower[pos - 1] : ' ';
    std::size_t after = pos + name.size();
    bool boundary_before =
        before == ' ' || before == '\t' || before == '\n' || before == '\r' || before == '/';
    bool boundary_after =
        after < tag_lower.size() &&
        (tag_lower[after] == '=' || tag_lower[after] == ' ' || tag_lower[after] == '>');
    if (boundary_before && boundary_after) return true;
    pos = after;
  }
  return false;
}

// Inserts the style nonce placeholder into inline <style> elements and collects the hash
// sources of inline <script> elements in document order.
std::string process_page(const std::string& html, std::vector<std::string>& inline_hashes) {
  std::string out;
  out.reserve(html.size() + 256);
  std::string low = lower(html);
  std::size_t i = 0;
  while (i < html.size()) {
    std::size_t lt = html.find('<', i);
    if (lt == std::string::npos) {
      out.append(html, i, std::string::npos);
      break;
    }
    out.append(html, i, lt - i);
    auto starts = [&](const char* tag) {
      std::size_t n = std::char_traits<char>::length(tag);
      return low.compare(lt, n, tag) == 0 &&
             (lt + n < low.size() &&
              (low[lt + n] == '>' || low[lt + n] == ' ' || low[lt + n] == '\t' ||
               low[lt + n] == '\n' || low[lt + n] == '/'));
    };
    bool is_script = starts("<script");
    bool is_style = !is_script && starts("<style");
    if (!is_script && !is_style) {
      out.push_back('<');
      i = lt + 1;
      continue;
    }
    std::size_t gt = html.find('>', lt);
    if (gt == std::string::npos) {
      out.append(html, lt, std::string::npos);
      break;
    }
    std::string open_tag = html.substr(lt, gt - lt + 1);
    std::string open_low = low.substr(lt, gt - lt + 1);
    const char* close = is_script ? "</script" : "</style";
    std::size_t end = low.find(close, gt + 1);
    if (end == std::string::npos) end = html.size();
    std::string body = html.substr(gt + 1, end - gt - 1);
    if (is_style && !has_attribute(open_low, "nonce")) {
      std::string name_end = open_tag.substr(0, 6);  // "<style"
      open_tag = name_end + " nonce=\"" + kStyleNoncePlaceholder + "\"" + open_tag.substr(6);
    }
    if (is_script && !has_attribute(open_low, "src") && !body.empty())
      inline_hashes.push_back(hash_source(body));
    out += open_tag;
    out += body;
    i = end;
  }
  return out;
}

std::string compress(const std::string& in) {
  std::size_t size = BrotliEncoderMaxCompressedSize(in.size());
  if (size == 0) size = in.size() + 1024;
  std::string out(size, '\0');
  int quality = in.size() > (1u << 20) ? 9 : 11;
  if (!BrotliEncoderCompress(quality, 22, BROTLI_MODE_GENERIC, in.size(),
                             reinterpret_cast<const uint8_t*>(in.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(size);
  return out;
}

std::string c_string(const std::string& s) {
  std::string r = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      r += '\\';
      r += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      r += buf;
    } else {
      r += static_cast<char>(c);
    }
  }
  return r + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: velmora-embed-export <export dir> <output dir>\n";
    return 2;
  }
  fs::path root = argv[1];
  fs::path out_dir = argv[2];
  if (!fs::exists(root / "index.html")) {
    std::cerr << "velmora-embed-export: " << root << " holds no index.html\n";
    return 1;
  }
  fs::create_directories(out_dir);

  std::map<std::string, fs::path> files;  // key -> path, sorted by key
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    files["/" + fs::relative(e.path(), root).generic_string()] = e.path();
  }

  struct Entry {
    std::string key;
    std::size_t offset, size;
  };
  std::vector<Entry> entries;
  std::vector<std::string> script_hashes;
  std::map<std::string, std::vector<std::string>> page_hashes;
  std::string blob;
  for (auto& [key, path] : files) {
    std::string bytes = read_file(path);
    if (key.size() > 3 && key.ends_with(".js")) script_hashes.push_back(hash_source(bytes));
    if (key.ends_with(".html")) {
      std::vector<std::string> hashes;
      bytes = process_page(bytes, hashes);
      page_hashes[key] = std::move(hashes);
    }
    std::string z = compress(bytes);
    entries.push_back({key, blob.size(), z.size()});
    blob += z;
  }

  {
    std::ofstream bin(out_dir / "export_blob.bin", std::ios::binary);
    bin.write(blob.data(), static_cast<std::streamsize>(blob.size()));
  }
  {
    std::ofstream s(out_dir / "export_blob.S");
    s << "  .section .rodata\n  .global velmora_export_blob\n  .type velmora_export_blob, @object\n"
      << "  .balign 16\nvelmora_export_blob:\n  .incbin \""
      << (out_dir / "export_blob.bin").string() << "\"\n"
      << "  .byte 0\n  .section .note.GNU-stack,\"\",@progbits\n";
  }
  std::ofstream c(out_dir / "export_tables.cpp");
  c << "// Generated by velmora-embed-export from " << root.string() << "; do not edit.\n"
    << "#include \"lib/core/export_tables.hpp\"\n\n"
    << "extern \"C\" const unsigned char velmora_export_blob[];\n\n"
    << "namespace velmora::desktop {\nnamespace {\n"
    << "const ExportAsset kAssets[] = {\n";
  for (auto& e : entries)
    c << "  {" << c_string(e.key) << ", " << e.offset << "u, " << e.size << "u},\n";
  c << "};\nconst char* const kScriptHashes[] = {\n";
  for (auto& h : script_hashes) c << "  " << c_string(h) << ",\n";
  if (script_hashes.empty()) c << "  nullptr,\n";
  c << "};\n";
  int n = 0;
  for (auto& [key, hashes] : page_hashes) {
    c << "const char* const kPage" << n++ << "[] = {";
    for (auto& h : hashes) c << c_string(h) << ", ";
    c << "nullptr};\n";
  }
  c << "const ExportPage kPages[] = {\n";
  n = 0;
  for (auto& [key, hashes] : page_hashes)
    c << "  {" << c_string(key) << ", kPage" << n++ << ", " << hashes.size() << "u},\n";
  c << "};\n}  // namespace\n\n"
    << "const ExportTables& embedded_export() {\n"
    << "  static const ExportTables tables{kAssets, " << entries.size()
    << "u, velmora_export_blob, kScriptHashes, " << script_hashes.size() << "u, kPages, "
    << page_hashes.size() << "u};\n"
    << "  return tables;\n}\n}  // namespace velmora::desktop\n";
  std::cout << "embedded " << entries.size() << " files (" << blob.size() << " bytes compressed), "
            << script_hashes.size() << " script hashes, " << page_hashes.size() << " pages\n";
  return 0;
}
