# Document text: Qt Pdf for PDF pages, libzip and pugixml for the Office formats.
find_package(Qt6 REQUIRED COMPONENTS Core Gui Pdf)
find_package(pugixml REQUIRED)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
target_link_libraries(velmora_app PUBLIC Qt6::Core Qt6::Gui Qt6::Pdf pugixml::pugixml PkgConfig::LIBZIP)
target_compile_definitions(velmora_app PUBLIC QT_NO_KEYWORDS)
