// Who may connect to the accepting side: a list of addresses and CIDR ranges
// (IPv4 and IPv6). The server reads it once when its acceptor opens, from the
// environment variable ZEPHCOM_ALLOW_PEERS or, when that is unset or empty,
// from the file <root>/etc/allow_peers.conf. Without either only loopback
// peers (127.0.0.0/8, ::1) are admitted. A refused peer's socket is closed
// before anything is read from it.
//
// List syntax: entries separated by commas, blanks or line ends; '#' starts a
// comment that runs to the end of the line. An entry is an address
// ("192.0.2.7", "2001:db8::1") or a range ("10.0.0.0/8", "fd00::/8");
// "0.0.0.0/0" and "::/0" admit every peer of that family. IPv4 peers that
// reach an IPv6 listener as ::ffff:a.b.c.d are matched as IPv4.
#ifndef ZEPH_COM_PEER_FILTER_H
#define ZEPH_COM_PEER_FILTER_H

#include <cstdint>
#include <string>
#include <vector>

#include <ace/INET_Addr.h>

class ZephComPeerFilter {
 public:
  // Name of the setting in the environment and of the file under <root>/etc/.
  static const char* const kEnvName;
  static const char* const kFileName;

  // Loopback only.
  ZephComPeerFilter();

  // Replaces the rules by the entries of text. Entries that do not parse are
  // skipped and named in bad (one per element). True when at least one entry
  // was taken.
  bool parse(const std::string& text, std::vector<std::string>* bad = nullptr);

  // Loopback only again.
  void reset();

  // Whether a peer with this address is admitted.
  bool allows(const ACE_INET_Addr& peer) const;
  // The same for raw address bytes: 4 bytes for IPv4, 16 for IPv6.
  bool allows_bytes(const uint8_t* bytes, int length) const;

  // Where the rules came from: "default (loopback only)", "ZEPHCOM_ALLOW_PEERS"
  // or the file's path.
  const std::string& source() const { return source_; }
  void source(const std::string& s) { source_ = s; }
  size_t rule_count() const { return rules_.size(); }

 private:
  struct Rule {
    int family;         // 4 or 6
    uint8_t bytes[16];  // network order; only the first 4 for IPv4
    int prefix;         // leading bits that must match
  };
  static bool parse_entry(const std::string& entry, Rule& rule);
  static bool matches(const Rule& rule, int family, const uint8_t* bytes);

  std::vector<Rule> rules_;
  std::string source_;
};

// The accepting side's filter (process-wide).
// Loads the setting: ZEPHCOM_ALLOW_PEERS, else <root>/etc/allow_peers.conf,
// else loopback only; writes one run-log line naming what it uses. Called
// once when the acceptor opens; later calls reload.
void ZephComPeerFilterLoad();
// True when the peer may stay connected. The first refusal writes a run-log
// line that names the peer and the setting to change; later refusals are
// counted and summed up every 1000.
bool ZephComPeerAdmit(const ACE_INET_Addr& peer);
// The numeric address of the latest refused peer ("" before any).
std::string ZephComLastRefusedPeer();
// Whether the setting (read afresh, nothing logged or counted) admits addr;
// for the other listeners of the process (the metrics endpoint).
bool ZephComPeerSettingAdmits(const ACE_INET_Addr& addr);

#endif
