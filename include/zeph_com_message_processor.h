// Com_Message_Processor: an active object with its own queue and worker
// threads that serves the received frames of one command code. Users derive
// from it and override process_message.
#ifndef ZEPH_COM_MESSAGE_PROCESSOR_H
#define ZEPH_COM_MESSAGE_PROCESSOR_H

#include <atomic>

#include <ace/Synch_Traits.h>
#include <ace/Task.h>

#include "zeph_com_export.h"
#include "zeph_com_msg.h"
#include "zeph_com_status.h"

class ZEPHCOM_EXPORT Com_Message_Processor : public ACE_Task<ACE_MT_SYNCH> {
 public:
  explicit Com_Message_Processor(ACE_Thread_Manager* thrMgr);
  // Sets the process-wide exit flag, deactivates the queue and waits for the workers.
  virtual ~Com_Message_Processor();

  // Sets the queue's water marks to 102,400,000 bytes and starts threads workers. Returns 0.
  int open(int threads);

  // Called once per frame on a worker thread; the frame (host order) is
  // released after the call, so copy what must be kept.
  virtual int process_message(Msg_Frame* frame);

  // Throttle state shared by the dispatchers (any thread, atomic).
  std::atomic<int>& dispatch_counter() { return dispatch_count_; }
  std::atomic<int>& queue_full() { return queue_full_flag_; }
  int thread_count() const { return thread_count_; }
  // Frames processed and dropped (any thread, atomic).
  ZephComProcessorCounters& counters() { return counters_; }

 protected:
  int svc() override;

 private:
  int thread_count_;
  // 1 after a dispatcher dropped a frame because the queue held 15000 messages.
  std::atomic<int> queue_full_flag_;
  // Frames offered since the last queue check.
  std::atomic<int> dispatch_count_;
  ZephComProcessorCounters counters_;
};

#endif
