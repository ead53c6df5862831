#include "package/package_writer.h"
