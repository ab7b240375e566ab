/*
 * Builds the standalone HTML page a browser sign-in ends on. render_oauth_result picks the
 * heading, message, icon and accent colour from `success`. It merges `extra` after type and
 * success into a payload, and script_literal writes that payload into an inline script. The script
 * posts the payload to the opener window and closes the page after 1.5 seconds. Without an opener
 * the card simply stays visible.
 */
#include "api/oauth_result_page.hpp"

namespace velmora::api {
namespace {

// A JSON literal that cannot end the script element it is written into.
std::string script_literal(const nlohmann::ordered_json& value) {
  // The replace handler lets strings with invalid UTF-8 dump without throwing.
  std::string dumped = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::string out;
  out.reserve(dumped.size());
  for (char c : dumped) {
    if (c == '<')
      out += "\\u003c";
    else
      out += c;
  }
  return out;
}

}  // namespace

std::string render_oauth_result(bool success, const std::string& message_type,
                                const nlohmann::ordered_json& extra) {
  const std::string heading = success ? "Connected" : "Failed";
  const std::string message = success ? "Authorization successful. This window will close automatically."
                                      : "Authorization failed. Please try again.";
  const std::string icon = success ? "&#10003;" : "&#10007;";
  const std::string accent = success ? "#34d399" : "#f87171";

  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["type"] = message_type;
  payload["success"] = success;
  // A non-object `extra` is ignored. An extra key named "type" or "success" overwrites that value
  // and keeps its first position, since ordered_json keeps insertion order.
  if (extra.is_object())
    for (auto it = extra.begin(); it != extra.end(); ++it) payload[it.key()] = it.value();

  std::string html;
  html += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  html += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  html += "<title>Velmora — " + heading + "</title>\n<style>\n";
  html += "*{margin:0;padding:0;box-sizing:border-box}\n";
  html += "body{background:#0a0a0a;color:#e5e5e5;font-family:-apple-system, BlinkMacSystemFont, "
          "'Segoe UI', system-ui, sans-serif;min-height:100vh;display:flex;align-items:center;"
          "justify-content:center}\n";
  html += ".card{text-align:center;max-width:360px;padding:48px 32px}\n";
  // The accent is a six-digit hex colour. Appending "15" or "40" forms an eight-digit #RRGGBBAA
  // value, giving a translucent background and border in the same hue.
  html += ".icon{width:56px;height:56px;border-radius:50%;margin:0 auto 20px;display:flex;"
          "align-items:center;justify-content:center;background:" + accent + "15;border:1.5px solid " +
          accent + "40;color:" + accent + ";font-size:24px}\n";
  html += "h1{font-size:18px;font-weight:600;color:#f5f5f5;margin-bottom:8px}\n";
  html += ".message{font-size:13px;color:#a3a3a3;line-height:1.5;margin-bottom:24px}\n";
  html += ".hint{font-size:11px;color:#525252}\n</style>\n</head>\n<body>\n";
  html += "<div class=\"card\">\n<div class=\"icon\">" + icon + "</div>\n";
  html += "<h1>" + heading + "</h1>\n<p class=\"message\">" + message + "</p>\n";
  html += "<p class=\"hint\">This window will close automatically.</p>\n</div>\n";
  // The window closes only when it has an opener, 1500 ms after the message is posted.
  html += "<script>\nif (window.opener) {\n  window.opener.postMessage(" + script_literal(payload) +
          ", \"*\");\n  setTimeout(function () { window.close(); }, 1500);\n}\n</script>\n";
  html += "</body>\n</html>\n";
  return html;
}

}  // namespace velmora::api
