// The numeric texts of addresses: the address part, which the replacement
// rule of the connection table compares, and a connection's two ends, which
// its run-log lines show.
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

// A connection's two ends as numeric texts ("a.b.c.d:port"), for its
// "ConnectionInfo(Source--Dest)" line.
struct ZephComConnEnds {
  char local[256] = {0};
  char remote[256] = {0};
};

// Fills ends with the texts of local and then remote. When one cannot be
// made (the other is not tried after a failed local), writes the ACE error
// line "can't obtain peer's address" and the run-log line failure_line, and
// the text not made stays empty.
void ZephComConnEndsText(const ACE_INET_Addr& local, const ACE_INET_Addr& remote,
                         const char* failure_line, ZephComConnEnds& ends);

#endif
