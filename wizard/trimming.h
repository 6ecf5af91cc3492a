#pragma once

// The crop geometry lives with the imaging code so that the print windows share it.
#include "imaging/trimming.h"

namespace pictra::wizard {

using imaging::CropRect;
using imaging::cropRectangle;
using imaging::kPreviewTrim;
using imaging::kSizeTrims;
using imaging::TrimConstants;

} // namespace pictra::wizard
