# Cross-compiles the project for macOS from Linux through Zig's clang, with
# no Apple SDK: Zig brings macOS's C library headers, libc++ and libSystem's
# link stubs; everything else (the third-party headers, link stubs of the
# system's and Homebrew's libraries, CMake packages) comes from a prefix that
# scripts/check-darwin-build.sh prepares.
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/darwin-zig-toolchain.cmake \
#         -DKORVALE_DARWIN_PREFIX=DIR -DKORVALE_DARWIN_ARCH=x86_64|arm64 ...
#
# DIR/bin holds cc, c++, ar and ranlib for that architecture (Zig with
# -target ARCH-macos.12.0). What needs the SDK's frameworks (the AppKit
# shell) is left out through KORVALE_APPLE_SDK=OFF.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_VERSION 21.0)  # Darwin 21: macOS 12
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KORVALE_DARWIN_PREFIX KORVALE_DARWIN_ARCH)
if(NOT KORVALE_DARWIN_PREFIX OR NOT KORVALE_DARWIN_ARCH)
  message(FATAL_ERROR "darwin-zig-toolchain.cmake needs KORVALE_DARWIN_PREFIX and KORVALE_DARWIN_ARCH")
endif()
set(CMAKE_SYSTEM_PROCESSOR ${KORVALE_DARWIN_ARCH})
set(CMAKE_OSX_DEPLOYMENT_TARGET 12.0 CACHE STRING "")
# The target triple carries the architecture; -arch would make CMake's
# compiler checks expect a universal build.
set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "")
set(CMAKE_OSX_SYSROOT "" CACHE PATH "")

set(CMAKE_C_COMPILER ${KORVALE_DARWIN_PREFIX}/bin/cc)
set(CMAKE_CXX_COMPILER ${KORVALE_DARWIN_PREFIX}/bin/c++)
set(CMAKE_AR ${KORVALE_DARWIN_PREFIX}/bin/ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${KORVALE_DARWIN_PREFIX}/bin/ranlib CACHE FILEPATH "")

# Libraries, headers and packages only from the prefix: the host's
# /usr/include and its Linux libraries must never reach a Darwin compile.
set(CMAKE_FIND_ROOT_PATH ${KORVALE_DARWIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} ${KORVALE_DARWIN_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-L${KORVALE_DARWIN_PREFIX}/lib -F${KORVALE_DARWIN_PREFIX}/Frameworks")

# The programs are built but cannot run here: tests are listed when ctest
# runs (on a Mac), not after linking.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
set(KORVALE_APPLE_SDK OFF CACHE BOOL "")
