# The libraries of the Windows build, under the target names that the Linux
# build gets from Debian's packages:
#   nlohmann_json::nlohmann_json, fmt::fmt, spdlog::spdlog, CLI11::CLI11
#       header-only, from
#       Debian's headers, copied into the build tree (the build machine's
#       /usr/include is never an include folder of the cross build);
#   PkgConfig::BROTLIDEC  the Brotli decoder, compiled from Debian's source;
#   PkgConfig::HTTPLIB    cpp-httplib's single header from Debian's source;
#   tolk_webview2_sdk     the WebView2 SDK's header (NuGet package), and
#       TOLK_WEBVIEW2_LOADER_DLL, its x64 loader DLL.
# libusb is not built: on Windows the device monitor polls the drives.
#
# The toolchain file hooks this file in right after project(), before the
# top level looks for nlohmann_json; the top level's own include is then a
# no-op.
include_guard(GLOBAL)

set(TOLK_THIRD_PARTY "${PROJECT_SOURCE_DIR}/build/third_party" CACHE PATH
    "Unpacked Debian sources of cpp-httplib and brotli, the WebView2 SDK (scripts/fetch-windows-sources.sh)")

# The WebView2 SDK version pinned in the restore project.
set(_webview2_project "${CMAKE_CURRENT_LIST_DIR}/windows/webview2-sdk.csproj")
file(STRINGS "${_webview2_project}" _webview2_line REGEX "Include=\"Microsoft\\.Web\\.WebView2\"")
string(REGEX MATCH "Version=\"\\[([0-9.]+)\\]\"" _ "${_webview2_line}")
if(NOT CMAKE_MATCH_1)
  message(FATAL_ERROR "No pinned Microsoft.Web.WebView2 version in ${_webview2_project}")
endif()
set(TOLK_WEBVIEW2_VERSION "${CMAKE_MATCH_1}")
set(_webview2 "${TOLK_THIRD_PARTY}/nuget/microsoft.web.webview2/${TOLK_WEBVIEW2_VERSION}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_webview2_project}")

if(NOT EXISTS "${TOLK_THIRD_PARTY}/brotli/.unpacked" OR NOT EXISTS "${TOLK_THIRD_PARTY}/cpp-httplib/.unpacked"
   OR NOT EXISTS "${_webview2}/.nupkg.metadata")
  message(STATUS "Fetching the Windows build's library sources into ${TOLK_THIRD_PARTY}")
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -E env "TOLK_THIRD_PARTY=${TOLK_THIRD_PARTY}"
            bash "${PROJECT_SOURCE_DIR}/scripts/fetch-windows-sources.sh"
    RESULT_VARIABLE _fetch_result)
  if(NOT _fetch_result EQUAL 0)
    message(FATAL_ERROR "scripts/fetch-windows-sources.sh failed (${_fetch_result})")
  endif()
endif()

# pkg-config answers nothing from the build machine: its packages are Linux
# libraries. (A test that looks for one then simply is not built.)
file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/windows-deps/pkgconfig")
set(ENV{PKG_CONFIG_LIBDIR} "${CMAKE_BINARY_DIR}/windows-deps/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Header-only libraries, staged from the build machine's Debian packages.
set(_staged "${CMAKE_BINARY_DIR}/windows-deps/include")
foreach(_dir nlohmann fmt spdlog CLI)
  if(NOT EXISTS "/usr/include/${_dir}")
    message(FATAL_ERROR "/usr/include/${_dir} is missing (see scripts/install-deps.sh)")
  endif()
  file(COPY "/usr/include/${_dir}" DESTINATION "${_staged}")
endforeach()
file(COPY "${TOLK_THIRD_PARTY}/cpp-httplib/httplib.h" DESTINATION "${_staged}/httplib")
# Boost is large: linked, not copied. Only its own folder is reachable.
if(NOT EXISTS "/usr/include/boost/beast.hpp")
  message(FATAL_ERROR "/usr/include/boost is missing (see scripts/install-deps.sh)")
endif()
file(CREATE_LINK "/usr/include/boost" "${_staged}/boost" SYMBOLIC)
if(NOT TARGET Boost::headers)
  add_library(Boost::headers INTERFACE IMPORTED GLOBAL)
  set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${_staged}")
endif()

# A header-only package from the staged folder, answered through CMake's
# package redirection folder, which find_package() looks in first.
function(_tolk_staged_header_package package target version)
  file(WRITE "${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/${package}-config.cmake"
"if(NOT TARGET ${target})
  add_library(${target} INTERFACE IMPORTED)
  set_target_properties(${target} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES \"${_staged}\")
endif()
")
  file(WRITE "${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/${package}-config-version.cmake"
"set(PACKAGE_VERSION ${version})
if(PACKAGE_FIND_VERSION VERSION_GREATER PACKAGE_VERSION)
  set(PACKAGE_VERSION_COMPATIBLE FALSE)
else()
  set(PACKAGE_VERSION_COMPATIBLE TRUE)
endif()
")
endfunction()

_tolk_staged_header_package(nlohmann_json nlohmann_json::nlohmann_json 3.11.2)
# CLI11 (the command line's arguments), at the version of Debian's headers.
file(READ "/usr/include/CLI/Version.hpp" _cli11_version_header)
string(REGEX MATCH "CLI11_VERSION \"([0-9.]+)\"" _ "${_cli11_version_header}")
_tolk_staged_header_package(cli11 CLI11::CLI11 "${CMAKE_MATCH_1}")

if(NOT TARGET fmt::fmt)
  add_library(fmt::fmt INTERFACE IMPORTED GLOBAL)
  set_target_properties(fmt::fmt PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${_staged}"
    INTERFACE_COMPILE_DEFINITIONS "FMT_HEADER_ONLY=1")
  add_library(fmt::fmt-header-only ALIAS fmt::fmt)
endif()

if(NOT TARGET spdlog::spdlog)
  add_library(spdlog::spdlog INTERFACE IMPORTED GLOBAL)
  set_target_properties(spdlog::spdlog PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${_staged}"
    INTERFACE_COMPILE_DEFINITIONS "SPDLOG_HEADER_ONLY;SPDLOG_FMT_EXTERNAL;SPDLOG_WCHAR_FILENAMES"
    INTERFACE_LINK_LIBRARIES fmt::fmt)
  add_library(spdlog::spdlog_header_only ALIAS spdlog::spdlog)
endif()

# The Brotli decoder, built from the upstream sources in Debian's package.
set(_brotli "${TOLK_THIRD_PARTY}/brotli/c")
add_library(tolk_brotlidec STATIC
  "${_brotli}/common/constants.c" "${_brotli}/common/context.c" "${_brotli}/common/dictionary.c"
  "${_brotli}/common/platform.c" "${_brotli}/common/transform.c"
  "${_brotli}/dec/bit_reader.c" "${_brotli}/dec/decode.c" "${_brotli}/dec/huffman.c"
  "${_brotli}/dec/state.c")
target_include_directories(tolk_brotlidec SYSTEM PUBLIC "${_brotli}/include")
add_library(PkgConfig::BROTLIDEC ALIAS tolk_brotlidec)

# cpp-httplib: the implementation is inline in the header; Winsock is its
# only system library here (no TLS).
add_library(PkgConfig::HTTPLIB INTERFACE IMPORTED GLOBAL)
set_target_properties(PkgConfig::HTTPLIB PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${_staged}/httplib"
  INTERFACE_LINK_LIBRARIES "ws2_32")

# The WebView2 SDK: its C/C++ header (with a shim for the header's
# "EventToken.h" spelling on a case-sensitive file system) and the x64
# loader DLL that the window program loads from its own folder. The static
# loader is built for Microsoft's C runtime and does not link with mingw-w64.
add_library(tolk_webview2_sdk INTERFACE IMPORTED GLOBAL)
set_target_properties(tolk_webview2_sdk PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${_webview2}/build/native/include;${CMAKE_CURRENT_LIST_DIR}/windows/sdk-shim")
set(TOLK_WEBVIEW2_LOADER_DLL "${_webview2}/build/native/x64/WebView2Loader.dll")

# Programs that the build or the tests run go through Wine, in a prefix that
# lives in this build tree.
set(TOLK_WINE_PREFIX "${CMAKE_BINARY_DIR}/wine-prefix")
set(CMAKE_CROSSCOMPILING_EMULATOR "${PROJECT_SOURCE_DIR}/scripts/wine-run.sh;${TOLK_WINE_PREFIX}")

# The Windows programs carry resources (src/app/windows/resources.cmake).
enable_language(RC)
