#include "common/fdio.h"
