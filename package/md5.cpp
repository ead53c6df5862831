#include "package/md5.h"
