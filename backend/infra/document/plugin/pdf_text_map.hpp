// Corrects the text that a PDF gives back when it is searched or copied. Qt's PDF writer maps each
// glyph of a font subset back to the lowest code point that the font's cmap sends to that glyph,
// so a glyph that a font shares between a CJK unified ideograph and a Kangxi radical (or between
// a space and a tab) is read back as the radical (or the tab), a shaped glyph (a joined Arabic
// form, a ligature) as a presentation form, and a glyph reached only from beyond U+FFFF (emoji)
// not at all. The renderer knows which characters it laid out with which glyphs; this rewrites
// the ToUnicode maps accordingly.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::pdf {

// The entries of a ToUnicode map: character code (a glyph of the subset) to the characters it
// stands for.
using CodeMap = std::map<std::uint32_t, std::u32string>;

// Rewrites every ToUnicode map of the file: `fix` gets the map's entries and returns the entries
// that replace them (nothing keeps the map). The file is laid out again with a new
// cross-reference table. A file whose structure is not the writer's plain one (or that needs no
// change) comes back unchanged.
std::string rewrite_to_unicode(std::string_view pdf,
                               const std::function<std::optional<CodeMap>(const CodeMap&)>& fix);

}  // namespace velmora::pdf
