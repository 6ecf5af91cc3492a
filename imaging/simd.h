#pragma once

// Whether the AVX2 paths may run: on x86-64 with GCC or Clang, when the processor has
// AVX2 and PICTRA_NO_AVX2 is not set in the environment (its tests run both paths).
#if defined(__x86_64__) && defined(__GNUC__)
#define PICTRA_HAVE_AVX2_PATHS 1
#endif

namespace pictra::imaging::detail {

bool useAvx2();

} // namespace pictra::imaging::detail
