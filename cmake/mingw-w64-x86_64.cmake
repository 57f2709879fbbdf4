# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (posix thread model, so that
# std::thread and std::mutex exist), running the results under Wine.
#
#   cmake -G Ninja -S . -B BUILD -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DMINGW_DEPS_PREFIX=PREFIX
#
# MINGW_DEPS_PREFIX (cache or environment) holds the static Windows libraries (headers, .a
# archives, CMake package and pkg-config files); see scripts/windows/build-deps.sh.
# WIN_EMULATOR (cache or environment) replaces the Wine launcher used by ctest.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MINGW_TRIPLE x86_64-w64-mingw32)

find_program(MINGW_GCC NAMES ${MINGW_TRIPLE}-gcc-posix REQUIRED)
find_program(MINGW_GXX NAMES ${MINGW_TRIPLE}-g++-posix REQUIRED)
find_program(MINGW_WINDRES NAMES ${MINGW_TRIPLE}-windres)
set(CMAKE_C_COMPILER "${MINGW_GCC}")
set(CMAKE_CXX_COMPILER "${MINGW_GXX}")
if(MINGW_WINDRES)
  set(CMAKE_RC_COMPILER "${MINGW_WINDRES}")
endif()
# The binutils do not depend on the thread model.
set(CMAKE_AR /usr/bin/${MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB /usr/bin/${MINGW_TRIPLE}-ranlib CACHE FILEPATH "")
set(CMAKE_NM /usr/bin/${MINGW_TRIPLE}-nm CACHE FILEPATH "")
set(CMAKE_OBJDUMP /usr/bin/${MINGW_TRIPLE}-objdump CACHE FILEPATH "")
set(CMAKE_STRIP /usr/bin/${MINGW_TRIPLE}-strip CACHE FILEPATH "")

if(NOT MINGW_DEPS_PREFIX AND DEFINED ENV{MINGW_DEPS_PREFIX})
  set(MINGW_DEPS_PREFIX "$ENV{MINGW_DEPS_PREFIX}")
endif()
# try_compile() projects read this file again and need the same settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MINGW_DEPS_PREFIX WIN_EMULATOR)

set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLE})
if(MINGW_DEPS_PREFIX)
  list(PREPEND CMAKE_FIND_ROOT_PATH "${MINGW_DEPS_PREFIX}")
  # pkg-config must see the Windows libraries only, never the host's.
  set(ENV{PKG_CONFIG_LIBDIR}
      "${MINGW_DEPS_PREFIX}/lib/pkgconfig:${MINGW_DEPS_PREFIX}/share/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Platform/Windows-GNU.cmake, read after this file, looks for .dll.a before .a; the deps prefix
# holds static archives only, so find_library() still finds those.

# ctest, try_run() and custom commands run the Windows executables through Wine.
if(NOT WIN_EMULATOR AND DEFINED ENV{WIN_EMULATOR})
  set(WIN_EMULATOR "$ENV{WIN_EMULATOR}")
endif()
if(NOT WIN_EMULATOR)
  get_filename_component(_sonquill_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
  set(WIN_EMULATOR "${_sonquill_root}/scripts/windows/wine-run.sh")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR "${WIN_EMULATOR}")
