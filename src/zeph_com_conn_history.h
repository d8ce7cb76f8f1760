// The connections that ended, for the status: the snapshot of each as it
// went down, the last ZEPH_STATUS_ENDED_KEPT of them, and the count of every
// connection lost since the process started. Written once per lost
// connection (on the thread that notices the loss), read by get_status;
// guarded by a lock of its own that nothing else is taken under.
#ifndef ZEPH_COM_CONN_HISTORY_H
#define ZEPH_COM_CONN_HISTORY_H

#include <cstdint>
#include <vector>

#include "zeph_com_status.h"

class Orvo_Svc_Handler;

// The connection of handler came up: its counters now are the base of the
// figures the history keeps for this connection (a connecting handler lives
// through many connections, and its counters count them all).
void ZephComConnHistoryUp(Orvo_Svc_Handler* handler);
// The connection of handler went down: its snapshot, up from up_since_ms,
// with the counters of this connection alone, enters the history.
void ZephComConnHistoryNote(Orvo_Svc_Handler* handler, int64_t up_since_ms);
// Adds one ended connection (the newest); the oldest beyond the limit goes.
void ZephComConnHistoryAdd(ZephComConnStatus ended);
// The kept ones, newest first.
void ZephComConnHistoryCopy(std::vector<ZephComConnStatus>& out);
// Connections added since the start.
uint64_t ZephComConnectionsLost();

// The snapshot of one handler under its table key (zeph_com_mgr_status.cpp).
void ZephComCopyConnection(const std::string& key, Orvo_Svc_Handler* handler, ZephComConnStatus& out);

#endif
