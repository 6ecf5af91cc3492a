#include "app/form6.h"
