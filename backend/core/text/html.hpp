// Text placed inside HTML: the result pages of the sign-ins and the document sent to the PDF
// renderer.
#pragma once
#include <string>
#include <string_view>

namespace velmora {

// Escapes the five characters that can end text or an attribute value.
std::string html_escape(std::string_view text);

}  // namespace velmora
