# 32-bit Windows (i686) with Debian's mingw-w64 compilers (the POSIX thread
# model, which std::thread needs). LAUNCHER_WIN32_DEPS names the prefix
# scripts/build-windows installed the dependencies into; programs built here
# run under Wine where CMake runs them (tests).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
# SSE2, which every Windows from 8 on requires of its processor: packing and
# digests run on it (the compiler's i686 default has no vector unit at all).
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")

set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES LAUNCHER_WIN32_DEPS)
if(NOT LAUNCHER_WIN32_DEPS)
  message(FATAL_ERROR "LAUNCHER_WIN32_DEPS: the prefix of the Windows dependencies (scripts/build-windows)")
endif()
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32 ${LAUNCHER_WIN32_DEPS})
set(CMAKE_PREFIX_PATH ${LAUNCHER_WIN32_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(LAUNCHER_WINE wine)
if(LAUNCHER_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${LAUNCHER_WINE})
endif()
