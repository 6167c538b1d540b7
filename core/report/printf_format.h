// STACKCORR_PRINTF_FORMAT(f, a): lets the compiler check the printf-style
// format of a function whose format is parameter f and whose arguments start
// at parameter a. On mingw-w64 the printf family is the C runtime's
// standard-conforming one (__USE_MINGW_ANSI_STDIO), whose formats are GNU's,
// not msvcrt's.
#pragma once

#include <cstdio>

#if defined(__MINGW32__)
#define STACKCORR_PRINTF_FORMAT(f, a) __attribute__((format(__MINGW_PRINTF_FORMAT, f, a)))
#elif defined(__GNUC__)
#define STACKCORR_PRINTF_FORMAT(f, a) __attribute__((format(printf, f, a)))
#else
#define STACKCORR_PRINTF_FORMAT(f, a)
#endif
