// The address text the connection table compares: the numeric text of an
// address with its port cut off the end, for IPv4, IPv6 and IPv4-mapped IPv6.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "zeph_com_addr_text.h"

namespace {

TEST(AddressText, CutPortOffTheEnd) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"127.0.0.1:5000", "127.0.0.1"},
      {"10.1.2.3:0", "10.1.2.3"},
      {"[::1]:5000", "[::1]"},
      {"[2001:db8::7]:65535", "[2001:db8::7]"},
      {"[::ffff:10.1.2.3]:80", "[::ffff:10.1.2.3]"},
      {"[fe80::1%eth0]:22", "[fe80::1%eth0]"},
      // Texts that end in no port stay whole.
      {"127.0.0.1", "127.0.0.1"},
      {"::1", "::1"},
      {"2001:db8::7", "2001:db8::7"},
      {"[::1]", "[::1]"},
      {"host:", "host:"},
      {"host:http", "host:http"},
      {"", ""},
  };
  for (const Case& c : cases) {
    char text[256];
    std::snprintf(text, sizeof text, "%s", c.text);
    ZephComCutPort(text);
    EXPECT_STREQ(text, c.expected) << c.text;
  }
  ZephComCutPort(nullptr);  // ignored
}

TEST(AddressText, HostTextOfAddresses) {
  struct Case {
    const char* host;
    const char* expected;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"192.0.2.200", "192.0.2.200"},
      {"::1", "[::1]"},
      {"2001:db8::7", "[2001:db8::7]"},
      {"2001:db8:1:2:3:4:5:6", "[2001:db8:1:2:3:4:5:6]"},
      {"::ffff:127.0.0.5", "127.0.0.5"},  // the IPv4 host, as its IPv4 peers read
  };
  for (const Case& c : cases) {
    ACE_INET_Addr addr(static_cast<u_short>(4321), c.host, AF_UNSPEC);
    char text[256];
    ASSERT_TRUE(ZephComAddressHostText(addr, text)) << c.host;
    EXPECT_STREQ(text, c.expected) << c.host;
  }
  // Two IPv6 peers differ; before, both read "[".
  ACE_INET_Addr a(static_cast<u_short>(1), "2001:db8::1", AF_UNSPEC);
  ACE_INET_Addr b(static_cast<u_short>(1), "2001:db8::2", AF_UNSPEC);
  char ta[256], tb[256];
  ASSERT_TRUE(ZephComAddressHostText(a, ta));
  ASSERT_TRUE(ZephComAddressHostText(b, tb));
  EXPECT_STRNE(ta, tb);
}

}  // namespace
