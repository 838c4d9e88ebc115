// Whether this build checks memory with AddressSanitizer (GCC or clang). Allocators
// that recycle blocks of their own are switched off then, so that the checker sees
// every object's own allocation and free.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define VEXLO_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VEXLO_ADDRESS_SANITIZER 1
#endif
#endif
