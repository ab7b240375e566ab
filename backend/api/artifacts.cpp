// Export of one artifact (a Markdown document) as PDF: POST /api/artifacts/export-pdf.
#include "api/router.hpp"
#include "core/log/log.hpp"
#include "infra/document/pdf_export.hpp"

namespace velmora::api {

void register_artifacts_routes(http::Router& r) {
  // The body must be JSON with a required string content; the optional title defaults to document
  // and only names the download.
  r.post("/api/artifacts/export-pdf", [](http::Request& req) -> asio::awaitable<http::Response> {
    auto body = req.json_body();
    std::string content = http::require_string(body, "content");
    std::string title = http::optional_string(body, "title").value_or("document");
    std::string pdf, failure;
    // Exceptions from the renderer are caught, logged under api and answered with a 500 below
    // instead of propagating.
    try {
      pdf = co_await pdf::markdown_to_pdf_async(std::move(content));
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // An empty result with no exception also counts as a failure and gets its own message.
    if (!failure.empty() || pdf.empty()) {
      if (failure.empty()) failure = "PDF renderer produced no output";
      log::get("api")->error("PDF export failed: {}", failure);
      co_return http::Response::error(500, failure);
    }
    auto res = http::Response::text(std::move(pdf), "application/pdf");
    res.set_header("Content-Disposition",
                   "attachment; filename=\"" + pdf::safe_file_title(title) + ".pdf\"");
    co_return res;
  });
}

}  // namespace velmora::api
