// Corrects the text that a PDF gives back when it is searched or copied. Qt's PDF writer maps each
// glyph of a font subset back to the lowest code point that the font's cmap sends to that glyph,
// so a glyph that a font shares between a CJK unified ideograph and a Kangxi radical (or between
// a space and a tab) is read back as the radical (or the tab). The renderer knows which
// characters it laid out with which glyphs; this rewrites the ToUnicode maps accordingly.
#pragma once
#include <map>
#include <string>
#include <string_view>

namespace velmora::pdf {

// Every ToUnicode destination that is a single code point found in `replace` becomes the mapped
// code point; the file is laid out again with a new cross-reference table. A file whose
// structure is not the writer's plain one (or that needs no change) comes back unchanged.
std::string remap_to_unicode(std::string_view pdf, const std::map<char32_t, char32_t>& replace);

}  // namespace velmora::pdf
