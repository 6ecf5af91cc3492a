#include "imaging/files.h"
