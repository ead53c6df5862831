#include "package/upgrade_file_information.h"
