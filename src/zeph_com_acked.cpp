#include "zeph_com_acked.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>

#include <unistd.h>

namespace zeph_acked {

bool On() {
  static const bool on = [] {
    const char* v = std::getenv("ZEPHCOM_ACKED_DELIVERY");
    return v != nullptr && std::strcmp(v, "1") == 0;
  }();
  return on;
}

uint32_t Session() {
  static const uint32_t session = [] {
    // Random where the system gives it, mixed with the start time and the
    // process id, so that two starts within one clock tick still differ.
    uint32_t s = 0;
    try {
      std::random_device device;
      s = device();
    } catch (...) {
    }
    s ^= static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    s ^= static_cast<uint32_t>(::getpid()) * 2654435761u;
    return s == 0 ? 1u : s;
  }();
  return session;
}

}  // namespace zeph_acked
