/*
 * Tells literal addresses from other text by whether inet_pton can parse them; the parsed address
 * is discarded.
 */
#include "trapfault/zeph_tools.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace ZephTools {

int IsIPV4(const std::string& text) {
  in_addr addr;
  return inet_pton(AF_INET, text.c_str(), &addr) == 1 ? 1 : 0;
}

int IsIPV6(const std::string& text) {
  in6_addr addr;
  return inet_pton(AF_INET6, text.c_str(), &addr) == 1 ? 1 : 0;
}

}  // namespace ZephTools
