# Cross build for 64-bit Windows with Debian's mingw-w64
# (g++-mingw-w64-x86-64-win32).
#
#   cmake -S . -B build-windows64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-x86_64.cmake
#
# The same choices as the 32-bit build (cmake/toolchain-mingw-i686.cmake):
# the win32 thread model, GCC's and libstdc++'s runtime linked in
# statically, the C runtime's standard-conforming printf. SSE2 is the
# baseline of x86-64, so float and double are computed there as on Linux.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(STACKCORR_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${STACKCORR_MINGW_PREFIX}-gcc-win32)
set(CMAKE_CXX_COMPILER ${STACKCORR_MINGW_PREFIX}-g++-win32)
set(CMAKE_RC_COMPILER ${STACKCORR_MINGW_PREFIX}-windres)
set(CMAKE_AR ${STACKCORR_MINGW_PREFIX}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${STACKCORR_MINGW_PREFIX}-ranlib CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${STACKCORR_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse -D__USE_MINGW_ANSI_STDIO=1")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse -D__USE_MINGW_ANSI_STDIO=1")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
