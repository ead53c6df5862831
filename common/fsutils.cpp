#include "common/fsutils.h"
