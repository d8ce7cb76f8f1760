// The accepting side's peer filter: which addresses may connect.
#include "zeph_com_peer_filter.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "msgutil/kest_root_path.h"
#include "zeph_com_counters.h"
#include "zeph_com_log.h"

// Decides by address which peers the accepting side admits. Text from the environment or a file is
// cut into entries, each becoming a rule of family, address bytes and prefix length, and a peer is
// admitted when one rule matches its leading bits. ZephComPeerFilterLoad installs the loopback
// rules before it tries the configured ones, so an absent or wholly invalid setting leaves
// loopback only. ZephComPeerAdmit answers from that shared filter under g_filterLock and records
// refusals, while ZephComPeerSettingAdmits reads the setting anew into a filter of its own.
const char* const ZephComPeerFilter::kEnvName = "ZEPHCOM_ALLOW_PEERS";
const char* const ZephComPeerFilter::kFileName = "allow_peers.conf";

namespace {
const char* const kDefaultSource = "default (loopback only)";
}

ZephComPeerFilter::ZephComPeerFilter() { reset(); }

// The defaults are every IPv4 address whose first byte is 127 and the single IPv6 address whose
// last byte is 1. Value initialisation zeroes the remaining bytes.
void ZephComPeerFilter::reset() {
  rules_.clear();
  Rule v4{};
  v4.family = 4;
  v4.bytes[0] = 127;
  v4.prefix = 8;
  rules_.push_back(v4);
  Rule v6{};
  v6.family = 6;
  v6.bytes[15] = 1;
  v6.prefix = 128;
  rules_.push_back(v6);
  source_ = kDefaultSource;
}

// On false the rule may be partly written, so the caller must discard it. Address bits beyond the
// prefix are kept as given, since matches ignores them.
bool ZephComPeerFilter::parse_entry(const std::string& entry, Rule& rule) {
  std::string address = entry;
  int prefix = -1;
  const size_t slash = entry.find('/');
  // A prefix of -1 records that no slash was given; the full length of the address family is
  // filled in later.
  if (slash != std::string::npos) {
    address = entry.substr(0, slash);
    const std::string bits = entry.substr(slash + 1);
    // At most three digits means at most 999, so the sum below cannot overflow; the range check
    // follows once the family is known.
    if (bits.empty() || bits.size() > 3) return false;
    prefix = 0;
    for (char c : bits) {
      if (c < '0' || c > '9') return false;
      prefix = prefix * 10 + (c - '0');
    }
  }
  // Brackets are accepted around IPv6 addresses: "[::1]", "[fd00::]/8".
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']')
    address = address.substr(1, address.size() - 2);

  std::memset(rule.bytes, 0, sizeof rule.bytes);
  if (inet_pton(AF_INET, address.c_str(), rule.bytes) == 1) {
    rule.family = 4;
    if (prefix < 0) prefix = 32;
    if (prefix > 32) return false;
  } else if (inet_pton(AF_INET6, address.c_str(), rule.bytes) == 1) {
    rule.family = 6;
    if (prefix < 0) prefix = 128;
    if (prefix > 128) return false;
    // A mapped IPv4 range is kept as the IPv4 range it stands for.
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // From 96 on, the prefix covers the whole fixed part of a mapped address, so 120 becomes an
    // IPv4 prefix of 24. A shorter one also spans addresses outside the mapped range and stays an
    // IPv6 rule.
    if (prefix >= 96 && std::memcmp(rule.bytes, mapped, sizeof mapped) == 0) {
      std::memmove(rule.bytes, rule.bytes + 12, 4);
      std::memset(rule.bytes + 4, 0, 12);
      rule.family = 4;
      prefix -= 96;
    }
  } else {
    return false;
  }
  rule.prefix = prefix;
  return true;
}

// Collects into a local list and swaps it in only when at least one entry is valid, so a failure
// leaves the present rules alone. On success the list replaces the defaults: loopback is then
// admitted only if the text lists it. Rejected entries go to bad, which may be null.
bool ZephComPeerFilter::parse(const std::string& text, std::vector<std::string>* bad) {
  std::vector<Rule> rules;
  std::string entry;
  bool comment = false;
  auto flush = [&]() {
    // Adjacent separators, such as a comma and a space, give an empty entry, which is skipped and
    // not reported as bad.
    if (entry.empty()) return;
    Rule rule{};
    if (parse_entry(entry, rule))
      rules.push_back(rule);
    else if (bad != nullptr)
      bad->push_back(entry);
    entry.clear();
  };
  for (char c : text) {
    if (c == '\n' || c == '\r') {
      flush();
      comment = false;
      continue;
    }
    if (comment) continue;
    if (c == '#') {
      // Text directly before the # still counts as an entry; what follows is ignored up to the end
      // of the line.
      flush();
      comment = true;
    } else if (c == ',' || c == ';' || c == ' ' || c == '\t') {
      flush();
    } else {
      entry.push_back(c);
    }
  }
  // The last entry may end with the text, without a separator behind it.
  flush();
  if (rules.empty()) return false;
  rules_.swap(rules);
  return true;
}

// Compares whole bytes first, then the remaining bits. With a prefix of 12 the first byte must be
// equal, 4 bits are left, and the mask 0xf0 compares the upper half of the second byte.
bool ZephComPeerFilter::matches(const Rule& rule, int family, const uint8_t* bytes) {
  if (rule.family != family) return false;
  int bits = rule.prefix;
  int i = 0;
  for (; bits >= 8; bits -= 8, ++i)
    if (rule.bytes[i] != bytes[i]) return false;
  // A prefix of 0 ends here and matches its whole family. For a prefix of 128 this return is also
  // needed because i is 16 by now, one past the last byte.
  if (bits == 0) return true;
  const uint8_t mask = static_cast<uint8_t>(0xff << (8 - bits));
  return (rule.bytes[i] & mask) == (bytes[i] & mask);
}

// Takes bytes in network order. A mapped IPv4 peer is reduced to its last four bytes, so that IPv4
// rules apply to it as well; a length other than 4 or 16 is refused.
bool ZephComPeerFilter::allows_bytes(const uint8_t* bytes, int length) const {
  int family = 0;
  uint8_t v4[4];
  if (length == 4) {
    family = 4;
  } else if (length == 16) {
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(bytes, mapped, sizeof mapped) == 0) {
      std::memcpy(v4, bytes + 12, 4);
      // bytes now points into v4, which is declared at function level so that it outlives this
      // block and is still valid in the loop below.
      bytes = v4;
      family = 4;
    } else {
      family = 6;
    }
  } else {
    return false;
  }
  for (const Rule& rule : rules_)
    if (matches(rule, family, bytes)) return true;
  return false;
}

// The socket address already holds its bytes in network order, as inet_pton writes them for the
// rules, so nothing is converted. Families other than IPv4 and IPv6 are refused.
bool ZephComPeerFilter::allows(const ACE_INET_Addr& peer) const {
  const sockaddr* sa = static_cast<const sockaddr*>(peer.get_addr());
  if (sa == nullptr) return false;
  if (sa->sa_family == AF_INET) {
    const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(sa);
    return allows_bytes(reinterpret_cast<const uint8_t*>(&in->sin_addr), 4);
  }
  if (sa->sa_family == AF_INET6) {
    const sockaddr_in6* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    return allows_bytes(reinterpret_cast<const uint8_t*>(&in6->sin6_addr), 16);
  }
  return false;
}

// ---------------------------------------------------------------- process-wide

namespace {

std::mutex g_filterLock;           // guards g_filter while it is (re)loaded
ZephComPeerFilter g_filter;        // read by the event loop only after loading
// Numbers the refusals since the last load, to thin out the log; it is separate from
// g_zephCounters.refused_peers.
std::atomic<unsigned long> g_refused{0};
std::mutex g_lastRefusedLock;  // guards g_lastRefused
std::string g_lastRefused;     // numeric address of the latest refused peer

void log_bad_entries(const std::string& source, const std::vector<std::string>& bad) {
  for (const std::string& entry : bad)
    ZephComRunLogf(512, "!!!%s: ignoring the entry \"%s\": not an address or CIDR range.",
                   source.c_str(), entry.c_str());
}

}  // namespace

// The setting's text and where it came from: ZEPHCOM_ALLOW_PEERS, else
// <root>/etc/allow_peers.conf; source "" when neither is there.
static void read_setting(std::string& text, std::string& source) {
  // An empty variable counts as unset and lets the file be tried. A non-empty one replaces the
  // file altogether; the two are not merged.
  const char* env = std::getenv(ZephComPeerFilter::kEnvName);
  if (env != nullptr && *env != '\0') {
    text = env;
    source = ZephComPeerFilter::kEnvName;
    return;
  }
  std::string root;
  // A non-zero result is what counts as success here.
  if (KestGetRootPath(root) != 0) {
    const std::string path = root + "/etc/" + ZephComPeerFilter::kFileName;
    std::ifstream in(path);
    if (in) {
      std::ostringstream all;
      all << in.rdbuf();
      text = all.str();
      // Set once the file opens, even if it is empty, so that an empty file is reported as holding
      // no valid entry and not as a missing setting.
      source = path;
    }
  }
}

// Holds the lock through reading and parsing, so ZephComPeerAdmit waits and does not see
// half-loaded rules. Because of the reset, a reload that fails falls back to loopback and not to
// the previous rules.
void ZephComPeerFilterLoad() {
  std::lock_guard<std::mutex> hold(g_filterLock);
  g_filter.reset();
  g_refused.store(0);

  std::string text;
  std::string source;
  read_setting(text, source);

  if (source.empty()) {
    ZephComRunLogf(512,
                   "Peer filter: %s; set %s or <root>/etc/%s to admit other addresses.",
                   g_filter.source().c_str(), ZephComPeerFilter::kEnvName,
                   ZephComPeerFilter::kFileName);
    return;
  }

  std::vector<std::string> bad;
  const bool taken = g_filter.parse(text, &bad);
  log_bad_entries(source, bad);
  if (!taken) {
    ZephComRunLogf(512, "!!!Peer filter: %s holds no valid entry; admitting loopback peers only.",
                   source.c_str());
    return;
  }
  g_filter.source(source);
  ZephComRunLogf(512, "Peer filter: %lu rule(s) from %s.",
                 static_cast<unsigned long>(g_filter.rule_count()), source.c_str());
}

bool ZephComPeerAdmit(const ACE_INET_Addr& peer) {
  bool allowed;
  std::string source;
  {
    std::lock_guard<std::mutex> hold(g_filterLock);
    allowed = g_filter.allows(peer);
    // Copied under the lock because a reload may change the source once it is released; the
    // logging below runs without g_filterLock.
    if (!allowed) source = g_filter.source();
  }
  if (allowed) return true;

  ZephComCount(g_zephCounters.refused_peers);
  char text[256] = {0};
  if (peer.addr_to_string(text, sizeof text, 1) != 0) std::snprintf(text, sizeof text, "?");
  {
    std::lock_guard<std::mutex> hold(g_lastRefusedLock);
    g_lastRefused = text;
  }
  // fetch_add returns the count before this refusal, so adding 1 gives each refusal its own number
  // even when several arrive together. Numbers 1, 1000, 2000 and so on are logged.
  const unsigned long refused = g_refused.fetch_add(1) + 1;
  if (refused == 1 || refused % 1000 == 0) {
    if (refused == 1)
      ZephComRunLogf(512,
                     "!!!Refused connection from %s: the address is not allowed by %s. "
                     "To admit it, add it (or its CIDR range) to %s or <root>/etc/%s.",
                     text, source.c_str(), ZephComPeerFilter::kEnvName,
                     ZephComPeerFilter::kFileName);
    else
      ZephComRunLogf(256, "!!!Refused %lu connections so far, the latest from %s (%s).", refused,
                     text, source.c_str());
  }
  return false;
}

// Returns a copy made under the lock; it is empty until the first refusal, and reloading the
// filter does not clear it.
std::string ZephComLastRefusedPeer() {
  std::lock_guard<std::mutex> hold(g_lastRefusedLock);
  return g_lastRefused;
}

// Judges by the setting as it stands now, which may differ from the rules loaded into g_filter,
// and counts no refusal. The result of parse can be ignored because a failure leaves the loopback
// defaults.
bool ZephComPeerSettingAdmits(const ACE_INET_Addr& addr) {
  ZephComPeerFilter filter;
  std::string text;
  std::string source;
  read_setting(text, source);
  if (!source.empty()) filter.parse(text, nullptr);
  return filter.allows(addr);
}
