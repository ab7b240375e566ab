# The pairing code: libqrencode for the symbol, libpng for the image.
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
pkg_check_modules(LIBPNG REQUIRED IMPORTED_TARGET libpng)
target_link_libraries(velmora_domain PUBLIC PkgConfig::QRENCODE PkgConfig::LIBPNG)

# The tunnel program's release, the one asset of it that may be downloaded and that asset's
# SHA-256 are pinned in tunnel_manager.cpp. Another pin replaces all three:
# -DVELMORA_TUNNEL_RELEASE=... -DVELMORA_TUNNEL_ASSET=... -DVELMORA_TUNNEL_SHA256=...
set(VELMORA_TUNNEL_RELEASE "" CACHE STRING "Release of the tunnel program to pin instead (empty: the built-in pin)")
set(VELMORA_TUNNEL_ASSET "" CACHE STRING "The asset of that release that may be downloaded")
set(VELMORA_TUNNEL_SHA256 "" CACHE STRING "SHA-256 of that asset")
if(VELMORA_TUNNEL_RELEASE OR VELMORA_TUNNEL_ASSET OR VELMORA_TUNNEL_SHA256)
  if(NOT (VELMORA_TUNNEL_RELEASE AND VELMORA_TUNNEL_ASSET AND VELMORA_TUNNEL_SHA256))
    message(FATAL_ERROR "VELMORA_TUNNEL_RELEASE, VELMORA_TUNNEL_ASSET and VELMORA_TUNNEL_SHA256 go together")
  endif()
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/tunnel_manager.cpp PROPERTIES
    COMPILE_DEFINITIONS "VELMORA_TUNNEL_RELEASE=\"${VELMORA_TUNNEL_RELEASE}\";VELMORA_TUNNEL_ASSET=\"${VELMORA_TUNNEL_ASSET}\";VELMORA_TUNNEL_SHA256=\"${VELMORA_TUNNEL_SHA256}\"")
endif()
