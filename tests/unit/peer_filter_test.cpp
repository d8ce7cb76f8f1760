// The accepting side's peer filter: parsing the allow list and matching
// IPv4, IPv6 and IPv4-mapped peers against it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <ace/INET_Addr.h>

#include "zeph_com_peer_filter.h"

namespace {

// Tests which peers an allow list admits. addr() turns text into an ACE address with an arbitrary
// port, and records a test failure if the text does not parse. Each test starts from a fresh
// filter, which admits loopback only, and usually feeds it a list through parse(), then asks
// allows() about single peers. parse() returns true once at least one entry is valid, and only
// then does the list replace the earlier rules.
ACE_INET_Addr addr(const char* text) {
  ACE_INET_Addr a;
  EXPECT_EQ(a.set(static_cast<u_short>(4000), text), 0) << text;
  return a;
}

TEST(PeerFilter, DefaultAdmitsLoopbackOnly) {
  ZephComPeerFilter filter;
  struct Case {
    const char* peer;
    bool allowed;
  } cases[] = {
      {"127.0.0.1", true},  {"127.200.1.9", true}, {"::1", true},
      {"::ffff:127.0.0.1", true},  // an IPv4 peer on an IPv6 listener
      {"10.0.0.1", false},  {"192.0.2.7", false},  {"::2", false},
      {"2001:db8::1", false}, {"::ffff:10.0.0.1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(filter.allows(addr(c.peer)), c.allowed) << c.peer;
  EXPECT_EQ(filter.source(), "default (loopback only)");
}

TEST(PeerFilter, ListOfAddressesAndRanges) {
  ZephComPeerFilter filter;
  std::vector<std::string> bad;
  ASSERT_TRUE(filter.parse("10.0.0.0/8, 192.0.2.7;[2001:db8::]/32\n# a comment, 172.16.0.1\n"
                           "fd00::1  198.51.100.0/23 ::ffff:203.0.113.0/120",
                           &bad));
  EXPECT_TRUE(bad.empty());
  EXPECT_EQ(filter.rule_count(), 6u);
  struct Case {
    const char* peer;
    bool allowed;
  } cases[] = {
      {"10.1.2.3", true},       {"11.0.0.1", false},        {"192.0.2.7", true},
      {"192.0.2.8", false},     {"2001:db8:ffff::9", true}, {"2001:db9::1", false},
      {"fd00::1", true},        {"fd00::2", false},         {"198.51.101.255", true},
      {"198.51.102.0", false},  {"203.0.113.77", true},     {"::ffff:10.9.9.9", true},
      {"172.16.0.1", false},  // commented out
      {"127.0.0.1", false},   // a list replaces the loopback default
  };
  for (const Case& c : cases) EXPECT_EQ(filter.allows(addr(c.peer)), c.allowed) << c.peer;
}

TEST(PeerFilter, EveryPeerWithZeroPrefixes) {
  ZephComPeerFilter filter;
  ASSERT_TRUE(filter.parse("0.0.0.0/0 ::/0"));
  for (const char* peer : {"1.2.3.4", "255.255.255.255", "2001:db8::1", "::1"})
    EXPECT_TRUE(filter.allows(addr(peer))) << peer;
}

TEST(PeerFilter, BadEntriesAreNamedAndSkipped) {
  ZephComPeerFilter filter;
  std::vector<std::string> bad;
  // Only the first entry is valid. The others fail on a prefix beyond 32 or 128 bits, a host name,
  // three octets, an empty prefix, a missing address and trailing text.
  ASSERT_TRUE(filter.parse("10.0.0.1, 10.0.0.0/33, ::/129, host.example, 1.2.3, 10.0.0.0/, /8, 10.0.0.0/8x", &bad));
  EXPECT_EQ(filter.rule_count(), 1u);
  EXPECT_EQ(bad, (std::vector<std::string>{"10.0.0.0/33", "::/129", "host.example", "1.2.3",
                                           "10.0.0.0/", "/8", "10.0.0.0/8x"}));
  EXPECT_TRUE(filter.allows(addr("10.0.0.1")));

  // Nothing valid: the filter keeps what it had (here loopback only).
  ZephComPeerFilter fresh;
  bad.clear();
  EXPECT_FALSE(fresh.parse(" , # only a comment\n", &bad));
  EXPECT_FALSE(fresh.parse("nonsense", &bad));
  EXPECT_TRUE(fresh.allows(addr("127.0.0.1")));
  EXPECT_FALSE(fresh.allows(addr("10.0.0.1")));
}

TEST(PeerFilter, RawBytesOfOtherLengthsAreRefused) {
  ZephComPeerFilter filter;
  ASSERT_TRUE(filter.parse("0.0.0.0/0 ::/0"));
  const uint8_t bytes[16] = {127, 0, 0, 1};
  EXPECT_TRUE(filter.allows_bytes(bytes, 4));
  // The /0 rules compare no address bits, so the refusal comes from the length alone: 0 and 8 fit
  // neither IPv4 (4) nor IPv6 (16).
  EXPECT_FALSE(filter.allows_bytes(bytes, 0));
  EXPECT_FALSE(filter.allows_bytes(bytes, 8));
}

}  // namespace
