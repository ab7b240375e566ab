# PDF export: cmark-gfm for Markdown, Qt 6 Gui for layout and PDF writing (offscreen), fontconfig
# to find installed CJK fonts.
find_package(Qt6 REQUIRED COMPONENTS Core Gui)
pkg_check_modules(FONTCONFIG REQUIRED IMPORTED_TARGET fontconfig)
find_library(CMARK_GFM_LIB cmark-gfm REQUIRED)
find_library(CMARK_GFM_EXT_LIB cmark-gfm-extensions REQUIRED)
target_link_libraries(velmora_app PUBLIC Qt6::Core Qt6::Gui PkgConfig::FONTCONFIG
  ${CMARK_GFM_EXT_LIB} ${CMARK_GFM_LIB})
target_compile_definitions(velmora_app PUBLIC QT_NO_KEYWORDS)
