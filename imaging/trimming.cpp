#include "imaging/trimming.h"

#include <climits>
#include <cmath>

namespace pictra::imaging {

namespace {

// Nearest integer, halves to even; saturates at the 32-bit range.
int roundHalfEven(double v)
{
    if (!(v == v))
        return 0;
    const double r = std::nearbyint(v); // default rounding mode: to nearest, ties to even
    if (r >= double(INT_MAX))
        return INT_MAX;
    if (r <= double(INT_MIN))
        return INT_MIN;
    return int(r);
}

} // namespace

CropRect cropRectangle(const TrimConstants &k, double head, double nose, double chin)
{
    const double face = chin - head;
    const double topMargin = face * k.top;
    const double bottomMargin = face * k.bottom;
    const double halfWidth = (face + topMargin + bottomMargin) * k.ratio / 2;
    CropRect r;
    r.left = roundHalfEven(nose - halfWidth);
    r.right = roundHalfEven(nose + halfWidth);
    r.top = roundHalfEven(head - topMargin);
    r.bottom = roundHalfEven(chin + bottomMargin);
    return r;
}

} // namespace pictra::imaging
