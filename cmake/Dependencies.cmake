# The libraries the project links, found once and named alike on every
# platform:
#   launcher::curl    libcurl        launcher::zstd   libzstd (with threads)
#   OpenSSL::Crypto   libcrypto
#   launcher::utfcpp, launcher::cli11, launcher::json  header-only libraries
# On Linux they are Debian's packages (pkg-config, CMake's modules). A Windows
# build finds the static libraries that scripts/build-windows made from
# Debian's sources, under the prefix of its toolchain file.
find_package(Threads REQUIRED)

if(WIN32)
  find_package(CURL CONFIG REQUIRED)
  add_library(launcher::curl ALIAS CURL::libcurl)
  find_package(zstd CONFIG REQUIRED)
  add_library(launcher::zstd ALIAS zstd::libzstd_static)
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
  add_library(launcher::curl ALIAS PkgConfig::CURL)
  # The system's shared libzstd: Debian's static archive has no thread
  # support, and single-threaded packing gives other bytes for large files.
  pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
  add_library(launcher::zstd ALIAS PkgConfig::ZSTD)
  find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)
endif()

# Header-only packages, from the build machine for every build. Each is
# reached through a folder of its own that holds only its headers' folder,
# never through the build machine's whole /usr/include (which a Windows build
# must not see).
function(launcher_header_only target folder probe)
  find_path(LAUNCHER_${target}_DIR ${probe} PATH_SUFFIXES ${folder} NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  set(include ${CMAKE_BINARY_DIR}/third_party/${target})
  file(MAKE_DIRECTORY ${include})
  file(CREATE_LINK ${LAUNCHER_${target}_DIR} ${include}/${folder} SYMBOLIC)
  add_library(launcher_${target} INTERFACE)
  target_include_directories(launcher_${target} SYSTEM INTERFACE ${include})
  add_library(launcher::${target} ALIAS launcher_${target})
endfunction()

launcher_header_only(utfcpp utf8cpp utf8.h)            # <utf8cpp/utf8.h>
launcher_header_only(cli11 CLI CLI.hpp)                # <CLI/CLI.hpp>
launcher_header_only(json nlohmann json.hpp)           # <nlohmann/json.hpp>
