// Fixed periods and deadlines of the library, in seconds (each scaled by
// ZephOs::Scaled / ZephOs::DeadlineAfter where it is used).
#ifndef ZEPH_COM_PERIODS_H
#define ZEPH_COM_PERIODS_H

// Heartbeat period of a connection, accepted or connecting: a heartbeat goes
// to the peer this often.
const int SHAKE_HAND_SECONDS = 180;

// How long a frame may wait for room in a send or wait queue (data frames,
// heartbeats and state notices) before its enqueue fails.
const int ENQUEUE_DEADLINE_SECONDS = 30;

#endif
