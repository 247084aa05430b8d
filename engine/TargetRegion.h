// Compiles the functions between TC_TARGET_REGION_BEGIN(features) and
// TC_TARGET_REGION_END for extra instruction sets, with GCC and clang alike.
// The code in such a region runs only behind a runtime CPU check. Open a
// region after the includes, so that no shared inline code is compiled for
// the extra instructions.
#ifndef TILECRYPT_ENGINE_TARGETREGION_H
#define TILECRYPT_ENGINE_TARGETREGION_H

#define TC_TARGET_PRAGMA(x) _Pragma(#x)

#if defined(__clang__)
#define TC_TARGET_REGION_BEGIN(features) \
  TC_TARGET_PRAGMA(clang attribute push(__attribute__((target(features))), apply_to = function))
#define TC_TARGET_REGION_END TC_TARGET_PRAGMA(clang attribute pop)
#elif defined(__GNUC__)
#define TC_TARGET_REGION_BEGIN(features) \
  TC_TARGET_PRAGMA(GCC push_options) TC_TARGET_PRAGMA(GCC target(features))
#define TC_TARGET_REGION_END TC_TARGET_PRAGMA(GCC pop_options)
#endif

#endif
