#include "imaging/display.h"
