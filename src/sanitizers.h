// Whether this build runs under AddressSanitizer, as GCC and Clang each say
// it: such a build keeps the calls, descriptors and options its runtime needs.
#ifndef WAVELOT_SANITIZERS_H
#define WAVELOT_SANITIZERS_H

#if defined(__SANITIZE_ADDRESS__)
#define WAVELOT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define WAVELOT_ASAN 1
#endif
#endif

#if defined(WAVELOT_ASAN)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

#endif
