// The incumbent of a refused registration: when a peer registers under a key
// that a live connection holds, that connection is asked for a sign of life
// (a heartbeat put at the head of its queue at once). If the heartbeat could
// not be queued, or nothing came back from the peer within the probe's time
// (neither the heartbeat's answer nor a TCP acknowledgement of any byte:
// a connection whose reading is suspended cannot read the answer, but its
// peer's TCP still acknowledges what it is sent), the incumbent is ended at
// once: its socket is shut down and its own close path takes it out of the
// table, so that the newcomer's next registration is taken.
#ifndef ZEPH_COM_INCUMBENT_PROBE_H
#define ZEPH_COM_INCUMBENT_PROBE_H

class Orvo_Svc_Handler;

// Starts the probe of incumbent (any thread; it may hold the table's lock):
// sent tells whether the heartbeat was queued. The verdict is made on the
// event loop, after the probe's time, or at once when nothing was sent.
void ZephComProbeIncumbent(Orvo_Svc_Handler* incumbent, bool sent);

// The probe's time in milliseconds: a second, divided by the time scale,
// never below 200 ms.
int ZephComIncumbentProbeMs();

#endif
