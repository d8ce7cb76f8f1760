// A network namespace of the test process's own, for fault tests: the
// process leaves the host's network for a fresh one with only its loopback,
// where nftables rules made by the test drop traffic silently (no FIN, no
// RST) without touching anyone else's. Needs root; enter() must be called
// while the process has a single thread, so that every thread the test
// starts afterwards (and every child process) lives in the new namespace.
#ifndef ZEPHCOM_TEST_PRIVATE_NETWORK_H
#define ZEPHCOM_TEST_PRIVATE_NETWORK_H

#include <string>

namespace zt {

// The time scale of the fault tests: ZT_FAULT_SCALE, 10 unless set (1 runs
// them unscaled, to measure the real times by hand).
int FaultScale();

class PrivateNetwork {
 public:
  // Leaves the host's network namespace for a new one with loopback up and
  // an nftables table of this test's own. False, with why_not() saying why,
  // when that cannot be done (not root, no namespaces, no nft, more threads).
  bool enter();
  const std::string& why_not() const { return why_not_; }

  // Drops every TCP segment to or from port, in both directions, silently.
  bool drop_port(int port);
  // The same for the local port of a connected socket: its path goes silent.
  bool silence_socket(int fd);
  // Removes every drop.
  bool heal();

 private:
  bool nft(const std::string& command);
  std::string table_;
  std::string why_not_;
};

}  // namespace zt

#endif
