/// @file
/// Com_Message_Processor: an active object with its own queue and worker
/// threads that serves the received frames of one command code. Users derive
/// from it and override process_message.
#ifndef ZEPH_COM_MESSAGE_PROCESSOR_H
#define ZEPH_COM_MESSAGE_PROCESSOR_H

#include <atomic>

#include <ace/Synch_Traits.h>
#include <ace/Task.h>

#include "zeph_com_export.h"
#include "zeph_com_msg.h"
#include "zeph_com_status.h"

class Zeph_Processor_Queue;

/// The base of every message processor: an active object (ACE task) with its
/// own queue and worker threads, registered with
/// Orvo_Com_Mgr::register_msg_processor() for one or more command codes. The
/// event loop puts each received frame of those codes (and the local notices
/// CMD_CONN_SUCCESS / CMD_CONN_FAIL) into its queue; its workers call
/// process_message(). Derive from it and override process_message().
class ZEPHCOM_EXPORT Com_Message_Processor : public ACE_Task<ACE_MT_SYNCH> {
 public:
  /// A processor whose workers run on thrMgr: give it
  /// Orvo_Com_Mgr::get_thread_mgr(), so that the manager's close waits for them.
  explicit Com_Message_Processor(ACE_Thread_Manager* thrMgr);
  /// Sets the process-wide exit flag, deactivates the queue, waits for the
  /// workers and frees the frames still queued. Destroy a processor only
  /// after Orvo_Com_Mgr::close(): its destruction stops the whole process's
  /// library.
  virtual ~Com_Message_Processor();

  /// Starts threads worker threads on the thread manager given to the
  /// constructor (the queue's water marks are set to 102,400,000 bytes: flow
  /// control is the dispatchers' 15000-frame limit). Call once, before the
  /// manager's start. Returns 0.
  int open(int threads);

  /// Serves one received frame; called on one of the processor's worker
  /// threads, once per frame, in the order the frames were queued (with more
  /// than one worker, frames of this processor are served in parallel). The
  /// frame (header in host byte order, then header_.nBodyLen_ body bytes)
  /// belongs to the library and is released after the call: copy what must
  /// be kept. Answer a request with Orvo_Com_Mgr::send_ack_msg(). The
  /// result is only logged (-1 writes "process a message failed."). The
  /// default answers CMD_TEST_ECHO with ZephComEchoAnswer()'s text and
  /// ignores every other code.
  virtual int process_message(Msg_Frame* frame);

  /// Throttle state shared by the dispatchers (any thread, atomic): frames
  /// offered since the last check of the queue's length.
  std::atomic<int>& dispatch_counter() { return dispatch_count_; }
  /// 1 after a dispatcher dropped a frame because the queue held 15000 frames.
  std::atomic<int>& queue_full() { return queue_full_flag_; }
  /// The number of workers given to open().
  int thread_count() const { return thread_count_; }
  /// Frames processed and dropped (any thread, atomic).
  ZephComProcessorCounters& counters() { return counters_; }

 protected:
  /// The worker loop: takes frames until the exit flag is set or the queue is deactivated.
  int svc() override;

 private:
  /// The processor's own queue (msg_queue()): a worker takes a batch of
  /// frames under one lock, and the frames it holds still count as queued.
  Zeph_Processor_Queue* queue_;
  int thread_count_;
  /// 1 after a dispatcher dropped a frame because the queue held 15000 messages.
  std::atomic<int> queue_full_flag_;
  /// Frames offered since the last queue check.
  std::atomic<int> dispatch_count_;
  ZephComProcessorCounters counters_;
};

#endif
