// The oldest glibc symbol versions of the thread calls the module makes.
//
// glibc 2.32 and 2.34 moved the pthread functions into libc under new symbol
// versions; linked as they are, they would raise the glibc a wheel needs
// (and so its manylinux tag) to 2.34. Every one of them still exists, the
// same function, under the version it first had, which older systems provide
// (from libpthread, which the interpreter there has loaded already): the
// module binds to those. Included first by each file that makes these calls.
#pragma once

#if defined(__linux__)
#include <features.h>  // defines __GLIBC__ on glibc
#endif

// Not under ThreadSanitizer, whose interceptors (unversioned) would leave the
// versioned references unbound; such a build is never a wheel.
#if defined(__GLIBC__) && (defined(__x86_64__) || defined(__aarch64__)) && \
    !defined(__SANITIZE_THREAD__)
#if defined(__x86_64__)
#define DRELLIN_GLIBC_BASE "GLIBC_2.2.5"
#else
#define DRELLIN_GLIBC_BASE "GLIBC_2.17"
#endif
#define DRELLIN_OLDEST(symbol, version) __asm__(".symver " #symbol "," #symbol "@" version)
DRELLIN_OLDEST(pthread_attr_getstack, DRELLIN_GLIBC_BASE);
DRELLIN_OLDEST(pthread_create, DRELLIN_GLIBC_BASE);
DRELLIN_OLDEST(pthread_getattr_np, DRELLIN_GLIBC_BASE);
DRELLIN_OLDEST(pthread_once, DRELLIN_GLIBC_BASE);
DRELLIN_OLDEST(pthread_sigmask, DRELLIN_GLIBC_BASE);
#if defined(__x86_64__)
DRELLIN_OLDEST(pthread_condattr_setclock, "GLIBC_2.3.3");
#else
DRELLIN_OLDEST(pthread_condattr_setclock, DRELLIN_GLIBC_BASE);
#endif
#undef DRELLIN_OLDEST
#endif
