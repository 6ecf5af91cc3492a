/*
 * The answer is worked out on the first call and kept, so later environment changes are ignored.
 */
#include "imaging/simd.h"

#include <QtGlobal>

namespace pictra::imaging::detail {

bool useAvx2()
{
#ifdef PICTRA_HAVE_AVX2_PATHS
    static const bool use = __builtin_cpu_supports("avx2") && !qEnvironmentVariableIsSet("PICTRA_NO_AVX2");
    return use;
#else
    return false;
#endif
}

} // namespace pictra::imaging::detail
