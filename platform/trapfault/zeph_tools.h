// platform/trapfault: stand-in for the trap fault library. The framework uses
// only its literal-address tests, which tell an address from a host id; it
// resolves no names and opens no sockets.
#ifndef ZEPH_TOOLS_H
#define ZEPH_TOOLS_H

#include <string>

#pragma GCC visibility push(default)  // the platform library's interface

namespace ZephTools {

// Non-zero when text is a literal IPv4 address in dotted form (inet_pton).
int IsIPV4(const std::string& text);
// Non-zero when text is a literal IPv6 address (inet_pton).
int IsIPV6(const std::string& text);

}  // namespace ZephTools

#pragma GCC visibility pop

#endif
