// Process-wide counters of the library: relaxed atomics, raised where the
// event happens and read by reports (never used for decisions).
#ifndef ZEPH_COM_COUNTERS_H
#define ZEPH_COM_COUNTERS_H

#include <atomic>

namespace zeph_counters {

// Answers (MSG_TYPE_ACK, heartbeat answers aside) dropped because no request
// waits for them on the connection they came by: late or duplicate answers,
// and answers from another connection than the one the request went out on.
extern std::atomic<unsigned long long> unmatched_answers;

}  // namespace zeph_counters

#endif
