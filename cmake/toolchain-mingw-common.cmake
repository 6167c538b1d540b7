# What the two Windows cross builds share (cmake/toolchain-mingw-i686.cmake,
# cmake/toolchain-mingw-x86_64.cmake), included by each once it has set
# STACKCORR_MINGW_PREFIX and CMAKE_SYSTEM_PROCESSOR.
#
# The win32 thread model is chosen on purpose: nothing here uses threads, and
# it needs no winpthread. The runtime of GCC and libstdc++ is linked in
# statically, so a plug-in needs no DLL beyond the system's (msvcrt.dll).
set(CMAKE_SYSTEM_NAME Windows)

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

# IEEE single and double arithmetic on SSE registers, never the x87's excess
# precision, so results are the bits the 64-bit Linux build computes (SSE2 is
# x86-64's baseline; the 32-bit build asks for it). The C runtime's
# standard-conforming printf family (mingw-w64's own), so "%f" rounds exact
# ties to even as glibc does.
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse -D__USE_MINGW_ANSI_STDIO=1")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse -D__USE_MINGW_ANSI_STDIO=1")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
