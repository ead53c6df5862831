#include "package/upgrade_file.h"
