#include "zeph_com_addr_text.h"

#include <cctype>
#include <cstring>

#include "zeph_com_log.h"

void ZephComCutPort(char* text) {
  if (text == nullptr) return;
  char* colon = std::strrchr(text, ':');
  if (colon == nullptr || colon[1] == '\0') return;
  for (const char* p = colon + 1; *p != '\0'; ++p)
    if (!std::isdigit(static_cast<unsigned char>(*p))) return;
  // An IPv6 address carries its port only behind brackets; a bare one
  // ("::1") ends in a group of the address, not in a port.
  if (text[0] == '[' ? colon[-1] != ']' : std::strchr(text, ':') != colon) return;
  *colon = '\0';
}

bool ZephComAddressHostText(const ACE_INET_Addr& addr, char (&text)[256]) {
  std::memset(text, 0, sizeof text);
  if (addr.get_type() == AF_INET6 && addr.is_ipv4_mapped_ipv6()) {
    // A dual-stack listener sees its IPv4 peers this way.
    const ACE_INET_Addr v4(addr.get_port_number(), addr.get_ip_address());
    if (v4.addr_to_string(text, sizeof text, 1) == -1) return false;
  } else if (addr.addr_to_string(text, sizeof text, 1) == -1) {
    return false;
  }
  ZephComCutPort(text);
  return true;
}

void ZephComConnEndsText(const ACE_INET_Addr& local, const ACE_INET_Addr& remote,
                         const char* failure_line, ZephComConnEnds& ends) {
  if (local.addr_to_string(ends.local, sizeof ends.local, 1) == -1 ||
      remote.addr_to_string(ends.remote, sizeof ends.remote, 1) == -1) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("***(%D) (%t) %p\n"), ACE_TEXT("can't obtain peer's address")));
    ZephComRunLog(failure_line, 0, 1);
  }
}
