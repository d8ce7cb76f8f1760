// STUB: replaced by the ASN.1 control message bodies.
#include "zeph_com_systype.h"
int ZephComAsnDecode(const Msg_Frame*, SNACC::AsnType*) { return 0; }
