// The version of the library as it was built.
#include "zeph_com_version.h"

const char* ZephComVersion() { return ZEPHCOM_VERSION_STRING; }
