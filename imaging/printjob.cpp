#include "imaging/printjob.h"
