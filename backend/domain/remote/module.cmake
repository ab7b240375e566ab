# The pairing code: libqrencode for the symbol, libpng for the image.
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
pkg_check_modules(LIBPNG REQUIRED IMPORTED_TARGET libpng)
target_link_libraries(velmora_domain PUBLIC PkgConfig::QRENCODE PkgConfig::LIBPNG)

# The tunnel program's release and the SHA-256 of its asset for this build's system: a download
# runs only when both are pinned here (-DVELMORA_TUNNEL_RELEASE=... -DVELMORA_TUNNEL_SHA256=...).
set(VELMORA_TUNNEL_RELEASE "" CACHE STRING "Release of the tunnel program that may be downloaded")
set(VELMORA_TUNNEL_SHA256 "" CACHE STRING "SHA-256 of that release's asset for this system")
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/tunnel_manager.cpp PROPERTIES
  COMPILE_DEFINITIONS "VELMORA_TUNNEL_RELEASE=\"${VELMORA_TUNNEL_RELEASE}\";VELMORA_TUNNEL_SHA256=\"${VELMORA_TUNNEL_SHA256}\"")
