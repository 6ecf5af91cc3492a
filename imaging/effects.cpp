#include "imaging/effects.h"
