// STUB: replaced by the trap receiver directory.
#include "zeph_com_systype.h"
int ZephComGetTrapRInfo(std::list<ServerStructInfo>&) { return 0; }
