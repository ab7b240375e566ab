// PDF export through the Qt library: the fonts it chose and the document built from them, laid
// out on its Qt thread.
#include "infra/document/pdf_export.hpp"
#include "infra/document/qt_app.hpp"
#include "infra/document/qt_library.hpp"

namespace velmora::pdf {
namespace {

// On the Qt thread.
std::string render(const std::string& body_html) {
  const VelmoraQtApi& api = qt::library();
  const std::string fonts = qt::take([&](VelmoraQtBytes* out) { return api.pdf_fonts(out); });
  const auto cut = fonts.find('\n');
  const std::string body = fonts.substr(0, cut);
  const std::string code = cut == std::string::npos ? std::string() : fonts.substr(cut + 1);
  const std::string document = build_document(shade_table_rows(body_html), body, code);
  return qt::take([&](VelmoraQtBytes* out) { return api.layout_pdf(document.data(), document.size(), out); });
}

}  // namespace

std::string html_to_pdf(const std::string& body_html) {
  return qt::run_sync([&] { return render(body_html); });
}

std::string markdown_to_pdf(const std::string& markdown) {
  return qt::run_sync([&] { return render(markdown_to_html(markdown)); });
}

boost::asio::awaitable<std::string> markdown_to_pdf_async(std::string markdown) {
  qt::library();  // a library that cannot be loaded fails here, before anything is queued
  auto job = [markdown = std::move(markdown)] { return render(markdown_to_html(markdown)); };
  co_return co_await qt::run(std::move(job));
}

}  // namespace velmora::pdf
