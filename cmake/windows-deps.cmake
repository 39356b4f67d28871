# Dependencies of the Windows cross-build. The header-only libraries are Debian's -dev
# packages, reached through a directory of symbolic links that holds only their trees, so
# no other host header can leak into a Windows object. libsodium is cross-built by
# scripts/build-windows into HALVANE_SODIUM_PREFIX.
set(HALVANE_SODIUM_PREFIX "" CACHE PATH "libsodium cross-built for MinGW-w64 (include/, lib/)")
if(NOT EXISTS "${HALVANE_SODIUM_PREFIX}/lib/libsodium.a")
  message(FATAL_ERROR "HALVANE_SODIUM_PREFIX must point at a MinGW build of libsodium (scripts/build-windows makes one)")
endif()

set(HALVANE_HOST_INCLUDE /usr/include CACHE PATH "where the host's header-only -dev packages live")
set(header_dir ${CMAKE_BINARY_DIR}/header-only)
file(MAKE_DIRECTORY ${header_dir})
foreach(tree boost nlohmann toml++ CLI spdlog fmt)
  if(NOT EXISTS ${HALVANE_HOST_INCLUDE}/${tree})
    message(FATAL_ERROR "missing ${HALVANE_HOST_INCLUDE}/${tree}: run scripts/install-deps")
  endif()
  file(CREATE_LINK ${HALVANE_HOST_INCLUDE}/${tree} ${header_dir}/${tree} SYMBOLIC)
endforeach()

add_library(halvane_header_only INTERFACE)
target_include_directories(halvane_header_only SYSTEM INTERFACE ${header_dir})

add_library(Boost::boost ALIAS halvane_header_only)
add_library(nlohmann_json::nlohmann_json ALIAS halvane_header_only)
add_library(CLI11::CLI11 ALIAS halvane_header_only)

# spdlog and fmt without their compiled libraries.
add_library(halvane_spdlog INTERFACE)
target_link_libraries(halvane_spdlog INTERFACE halvane_header_only)
# spdlog is header-only unless SPDLOG_COMPILED_LIB is set; Debian builds it against the external fmt.
target_compile_definitions(halvane_spdlog INTERFACE FMT_HEADER_ONLY)
add_library(spdlog::spdlog ALIAS halvane_spdlog)

# Asio over IOCP: Windows 10 and later.
add_library(halvane_winsock INTERFACE)
target_compile_definitions(halvane_winsock INTERFACE _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
target_link_libraries(halvane_winsock INTERFACE ws2_32 mswsock)
target_link_libraries(halvane_header_only INTERFACE halvane_winsock)

add_library(halvane_sodium STATIC IMPORTED)
set_target_properties(halvane_sodium PROPERTIES
  IMPORTED_LOCATION ${HALVANE_SODIUM_PREFIX}/lib/libsodium.a
  INTERFACE_INCLUDE_DIRECTORIES ${HALVANE_SODIUM_PREFIX}/include
  INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC
  INTERFACE_LINK_LIBRARIES advapi32)
add_library(PkgConfig::SODIUM ALIAS halvane_sodium)
