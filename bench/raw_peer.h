// A raw peer for the benchmarks: frames built by hand (the 36-byte header in
// network order, then the body) over plain loopback sockets, never through
// the library's encoder.
#ifndef ZEPHCOM_BENCH_RAW_PEER_H
#define ZEPHCOM_BENCH_RAW_PEER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace raw_peer {

// Process id of the server the benchmarks start.
const int kServerProc = 10000;

inline void put32(char* p, int32_t v) {
  uint32_t n = htonl(static_cast<uint32_t>(v));
  std::memcpy(p, &n, 4);
}

inline int32_t get32(const char* p) {
  uint32_t n;
  std::memcpy(&n, p, 4);
  return static_cast<int32_t>(ntohl(n));
}

// A frame from process send to the server (trap receiver 1).
inline std::string frame(int send, int cmd, int type, int id, const std::string& body, int prio = 2) {
  std::string out(36 + body.size(), '\0');
  const int32_t fields[9] = {static_cast<int32_t>(body.size()), send, kServerProc, prio, cmd, type, id, 1, 0};
  for (int i = 0; i < 9; ++i) put32(&out[4 * i], fields[i]);
  std::memcpy(&out[36], body.data(), body.size());
  return out;
}

// A connected socket to the loopback port (from source, network order, when
// not 0; its port is chosen at the connect), TCP_NODELAY; -1 on failure.
inline int connect_to(int port, in_addr_t source = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (source != 0) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = source;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

inline bool send_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) {
      if (w < 0 && errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

inline bool read_exact(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) {
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Reads frames until one of the given type arrives; false on close.
inline bool read_type(int fd, int type, std::string& body) {
  char h[36];
  while (read_exact(fd, h, sizeof h)) {
    const int32_t len = get32(h);
    body.resize(static_cast<size_t>(len));
    if (len > 0 && !read_exact(fd, &body[0], body.size())) return false;
    if (get32(h + 20) == type) return true;
  }
  return false;
}

// A loopback port free a moment ago (the kernel's choice).
inline int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace raw_peer

#endif
