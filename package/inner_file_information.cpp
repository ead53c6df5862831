#include "package/inner_file_information.h"
