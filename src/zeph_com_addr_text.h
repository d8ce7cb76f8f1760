// The address part of an address's numeric text, which the replacement rule
// of the connection table compares.
#ifndef ZEPH_COM_ADDR_TEXT_H
#define ZEPH_COM_ADDR_TEXT_H

#include <ace/INET_Addr.h>

// Cuts a trailing ":port" off a numeric address text in place:
// "a.b.c.d:port" gives "a.b.c.d" and "[v6]:port" gives "[v6]". A text that
// ends in no port stays whole.
void ZephComCutPort(char* text);

// The numeric text of addr without its port (an IPv4-mapped IPv6 address
// reads as its IPv4 form). False when the address cannot be turned into text.
bool ZephComAddressHostText(const ACE_INET_Addr& addr, char (&text)[256]);

#endif
