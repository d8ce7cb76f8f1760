// Orvo_Svc_Handler, send side: construction, open, the send thread that
// writes queued frames to the socket, the heartbeat, the connection state
// notices and the default hooks. The receive side is in
// zeph_com_svc_handler_recv.cpp.
#include "zeph_com_svc_handler.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <arpa/inet.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include <ace/ACE.h>
#include <ace/Log_Msg.h>

#include "ostime/zeph_os_time.h"
#include "zeph_com_diag.h"
#include "zeph_com_keepalive.h"
#include "zeph_com_counters.h"
#include "zeph_com_drop_log.h"
#include "zeph_com_log.h"
#include "zeph_com_mgr.h"
#include "zeph_com_queue_state.h"
#include "zeph_com_throttle.h"

namespace {

// Both water marks of every send queue: flow control comes from the senders'
// 15000-message check, not from ACE's byte limit.
const size_t SEND_QUEUE_WATER_MARK = 102400000;
// One gathering write takes at most this many frames, or stops once it holds
// this many bytes.
const int SEND_BATCH_FRAMES = 64;
const size_t SEND_BATCH_BYTES = 256 * 1024;
// Enqueue deadline of heartbeats and state notices, in seconds.
const int ENQUEUE_DEADLINE_SECONDS = 30;

// A block of 36 + length bytes holding the header bytes as given and the body.
ACE_Message_Block* make_frame_block(const Msg_Header& header, const void* body, size_t length) {
  ACE_Message_Block* block = new (std::nothrow) ACE_Message_Block(MSG_HEADER_LENGTH + length);
  if (block == nullptr || block->data_block() == nullptr || block->base() == nullptr) {
    if (block != nullptr) block->release();
    errno = ENOMEM;
    return nullptr;
  }
  if (block->copy(reinterpret_cast<const char*>(&header), MSG_HEADER_LENGTH) == -1 ||
      block->copy(static_cast<const char*>(body), length) == -1) {
    block->release();
    return nullptr;
  }
  return block;
}

// Writes every byte described by iov (which it advances in place), waiting
// for the socket whenever it is full. sent receives the bytes written, also
// on failure. MSG_NOSIGNAL: a peer that has gone away is an error, not a
// SIGPIPE that would end the host process.
int write_all(ACE_HANDLE socket, iovec* iov, int count, size_t& sent) {
  sent = 0;
  int first = 0;
  while (first < count && iov[first].iov_len == 0) ++first;
  while (first < count) {
    msghdr message;
    std::memset(&message, 0, sizeof message);
    message.msg_iov = iov + first;
    message.msg_iovlen = static_cast<size_t>(count - first);
    ssize_t written = ::sendmsg(socket, &message, MSG_NOSIGNAL);
    if (written < 0) {
      if (errno == EINTR) continue;
      if ((errno == EWOULDBLOCK || errno == EAGAIN) && ACE::handle_write_ready(socket, nullptr) != -1)
        continue;
      return -1;
    }
    sent += static_cast<size_t>(written);
    size_t left = static_cast<size_t>(written);
    while (first < count && left >= iov[first].iov_len) {
      left -= iov[first].iov_len;
      ++first;
    }
    if (first < count) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return 0;
}

// The log lines of one frame that could not be written.
void log_send_failure() {
  ACE_ERROR((LM_ERROR, ACE_TEXT("***(%D) Send a message failed.\n")));
  ZephComRunLog("Orvo_Svc_Handler::send_message failed!", 0, 1);
}

void log_svc_failure() {
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("***(%D) svc: process a message failed.\n")));
  ZephComRunLog("Orvo_Svc_Handler::svc, send msg fail!", 0, 1);
}

// One frame the send thread could not write: counted by cause (taken while
// the connection was down, or a write that failed on a live one), its lines
// written as the per-second drop limit allows.
void note_send_failure(Orvo_Svc_Handler* handler, const ACE_Message_Block* frame) {
  ZephComConnCounters& counters = handler->counters();
  ZephComCount(handler->queue_flag() == 0 ? counters.drop_conn_lost : counters.drop_write_failed);
  int cmdCode = 0;
  if (frame->length() >= static_cast<size_t>(MSG_HEADER_LENGTH)) {
    uint32_t wire = 0;
    std::memcpy(&wire, frame->base() + offsetof(Msg_Header, nCmdCode_), sizeof wire);
    cmdCode = static_cast<int>(ntohl(wire));
  }
  const ConnectionID& id = handler->conn_id();
  if (ZephComDropLineDue(ZEPH_DROP_SEND_FAILED, handler, cmdCode, id.iRemoteProcID,
                         id.iTrapReceiverID)) {
    log_send_failure();
    log_svc_failure();
  }
}

// The send queue: ACE's queue plus one operation that takes, under a single
// lock, the first frame (waiting for it) and every further frame already
// waiting, so the send thread costs one lock per batch, not three per frame.
class Send_Queue : public ACE_Message_Queue<ACE_MT_SYNCH> {
 public:
  Send_Queue() : ACE_Message_Queue<ACE_MT_SYNCH>(SEND_QUEUE_WATER_MARK, SEND_QUEUE_WATER_MARK) {}

  // Fills out with 1 to max blocks (stopping once max_bytes are taken);
  // waits without time-out while the queue is empty. -1 with errno
  // ESHUTDOWN once the queue is deactivated or closed.
  int dequeue_batch(ACE_Message_Block** out, int max, size_t max_bytes) {
    ACE_GUARD_RETURN(ACE_Thread_Mutex, hold, this->lock_, -1);
    if (this->state_ == ACE_Message_Queue_Base::DEACTIVATED) {
      errno = ESHUTDOWN;
      return -1;
    }
    if (this->wait_not_empty_cond(nullptr) == -1) return -1;
    int taken = 0;
    size_t bytes = 0;
    while (taken < max && bytes < max_bytes && !this->is_empty_i()) {
      if (this->dequeue_head_i(out[taken]) == -1) break;
      if (out[taken] != nullptr) bytes += static_cast<size_t>(out[taken]->wr_ptr() - out[taken]->base());
      ++taken;
    }
    return taken;
  }
};

}  // namespace

Orvo_Svc_Handler::Orvo_Svc_Handler(int port, std::string ip, int local_port, ConnectionID id)
    : super(Orvo_Com_Mgr::Instance()->get_thread_mgr(), new (std::nothrow) Send_Queue,
            Orvo_Alm_Reactor::Instance()->GetReactor()),
      remote_addr_(static_cast<u_short>(port), ip.c_str(), AF_UNSPEC),
      local_addr_(static_cast<u_short>(local_port)),
      conn_id_(id) {
  own_send_queue();
  // Until open, every attempt to queue a frame fails at once.
  msg_queue()->deactivate();
}

Orvo_Svc_Handler::Orvo_Svc_Handler()
    : super(Orvo_Com_Mgr::Instance()->get_thread_mgr(), new (std::nothrow) Send_Queue,
            Orvo_Alm_Reactor::Instance()->GetReactor()) {
  own_send_queue();
}

unsigned long long Orvo_Svc_Handler::next_serial() {
  static std::atomic<unsigned long long> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

void Orvo_Svc_Handler::own_send_queue() {
  delete_msg_queue_ = true;  // the task owns the queue, whichever it is
  msg_queue()->high_water_mark(SEND_QUEUE_WATER_MARK);
  msg_queue()->low_water_mark(SEND_QUEUE_WATER_MARK);
}

Orvo_Svc_Handler::~Orvo_Svc_Handler() {
  if (msg_frag_ != nullptr) msg_frag_->release();
  if (msg_head_ != nullptr) msg_head_->release();
  msg_frag_ = nullptr;
  msg_head_ = nullptr;
  delete[] in_buf_;
  in_buf_ = nullptr;
}

int Orvo_Svc_Handler::open(void*) {
  if (peer().enable(ACE_NONBLOCK) == -1) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("***(%D) (%t) %p\n"), ACE_TEXT("disable")));
    return -1;
  }
  Orvo_Com_Mgr::Instance()->complete_connection(this);
  if (peer().get_remote_addr(remote_addr_) == -1) return -1;
  if (peer().get_local_addr(local_addr_) == -1) return -1;
  // Frames leave as soon as the send thread writes them: no Nagle delay
  // behind an unacknowledged segment (not applicable to every socket kind).
  int no_delay = 1;
  peer().set_option(IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay);
  // A peer that vanishes without FIN or RST is noticed in seconds, not
  // after the kernel's quarter of an hour of retries.
  ZephComKeepaliveApply(peer().get_handle());
  if (reactor() == nullptr || reactor()->register_handler(this, ACE_Event_Handler::READ_MASK) == -1)
    return -1;
  msg_queue()->activate();
  msg_queue()->high_water_mark(SEND_QUEUE_WATER_MARK);
  msg_queue()->low_water_mark(SEND_QUEUE_WATER_MARK);
  queue_full_flag_.store(0, std::memory_order_relaxed);
  send_count_.store(0, std::memory_order_relaxed);
  return 0;
}

// Takes the next frame, waiting for it, and every further frame already
// waiting (up to SEND_BATCH_FRAMES or SEND_BATCH_BYTES); never waits for a
// batch to fill. The count taken, or -1 when the queue fails.
int Orvo_Svc_Handler::take_batch(ACE_Message_Block** batch) {
  Send_Queue* queue = dynamic_cast<Send_Queue*>(msg_queue());
  if (queue != nullptr) return queue->dequeue_batch(batch, SEND_BATCH_FRAMES, SEND_BATCH_BYTES);
  if (getq(batch[0], nullptr) == -1) return -1;
  int count = 1;
  size_t bytes = static_cast<size_t>(batch[0]->wr_ptr() - batch[0]->base());
  while (count < SEND_BATCH_FRAMES && bytes < SEND_BATCH_BYTES && !msg_queue()->is_empty()) {
    ACE_Time_Value poll = ACE_Time_Value::zero;
    if (msg_queue()->dequeue_head(batch[count], &poll) == -1) break;
    bytes += static_cast<size_t>(batch[count]->wr_ptr() - batch[count]->base());
    ++count;
  }
  return count;
}

int Orvo_Svc_Handler::svc() {
  RunLogThreadInfo(__FILE__, __LINE__, THREAD_START);
  ACE_Message_Block* batch[SEND_BATCH_FRAMES];
  iovec pieces[SEND_BATCH_FRAMES];

  for (;;) {
    const int count = take_batch(batch);
    if (count == -1) {
      if (errno == ESHUTDOWN || ZephComQueueDeactivated(msg_queue())) {
        ZephComRunLog("Orvo_Svc_Handler::svc, queue deactivated!", 0, 1);
        ACE_DEBUG((LM_DEBUG, ACE_TEXT("***(%D) svc: queue deactivated, exiting\n")));
        break;
      }
      continue;
    }
    if (count == 0) continue;
    if (count == 1) {
      const int written = send_message(batch[0]);
      if (written == -1) {
        note_send_failure(this, batch[0]);
      } else {
        counters_.frames_out.fetch_add(1, std::memory_order_relaxed);
        counters_.bytes_out.fetch_add(static_cast<uint64_t>(written), std::memory_order_relaxed);
      }
      batch[0]->release();
      continue;
    }

    // One gathering write for the whole batch, completed across partial writes.
    for (int i = 0; i < count; ++i) {
      batch[i]->rd_ptr(batch[i]->base());
      pieces[i].iov_base = batch[i]->rd_ptr();
      pieces[i].iov_len = batch[i]->length();
    }
    size_t sent = 0;
    int written = count;
    if (write_all(peer().get_handle(), pieces, count, sent) == -1) {
      // Frames written in full before the failure are gone out; each of the
      // others is dropped (counted, and logged as the drop limit allows).
      size_t done = 0;
      written = 0;
      for (int i = 0; i < count; ++i) {
        const size_t length = batch[i]->length();
        if (done + length <= sent) {
          done += length;
          ++written;
          continue;
        }
        done = sent;
        note_send_failure(this, batch[i]);
      }
    }
    counters_.frames_out.fetch_add(static_cast<uint64_t>(written), std::memory_order_relaxed);
    counters_.bytes_out.fetch_add(sent, std::memory_order_relaxed);
    for (int i = 0; i < count; ++i) batch[i]->release();
  }

  ZephComRunLog("   *********** Svc_handle:svc exit.\n", 0, 1);
  RunLogThreadInfo(__FILE__, __LINE__, THREAD_EXIT);
  return 0;
}

int Orvo_Svc_Handler::send_message(ACE_Message_Block* mb) {
  if (mb == nullptr) return -1;
  mb->rd_ptr(mb->base());
  ssize_t result = peer().send_n(mb->rd_ptr(), mb->length(), MSG_NOSIGNAL);
  if (result == -1) return -1;  // the caller logs it
  return static_cast<int>(result);
}

int Orvo_Svc_Handler::send_shk_hand_msg(int recvProcId, int trapRecvId) {
  ACE_Time_Value deadline = ZephOs::DeadlineAfter(ENQUEUE_DEADLINE_SECONDS);
  return queue_shake_hand(recvProcId, trapRecvId, deadline);
}

int Orvo_Svc_Handler::send_shk_hand_now(int recvProcId, int trapRecvId) {
  return queue_shake_hand(recvProcId, trapRecvId, ZephOs::Now());
}

int Orvo_Svc_Handler::queue_shake_hand(int recvProcId, int trapRecvId, ACE_Time_Value deadline) {
  Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
  Msg_Header header(1, mgr->get_local_proc_id(), recvProcId, 0, MSG_PRIORITY_HIGH, CMD_SHAKE_HAND,
                    MSG_TYPE_SHAKE_HAND, mgr->get_message_id(), trapRecvId, 0);
  const char body = 0;
  header.encode();
  ACE_Message_Block* block = make_frame_block(header, &body, 1);
  if (block == nullptr) return -1;

  if (queue_flag_.load(std::memory_order_relaxed) == 0) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("***(%D) Svc handle queueflag is false, send fail.\n")));
    block->release();
    return -1;
  }
  size_t count = 0;
  if (!ZephComThrottlePass(send_count_, queue_full_flag_, msg_queue(), count)) {
    ZephComDropQueueFull(this, conn_id_.iRemoteProcID, conn_id_.iTrapReceiverID, CMD_SHAKE_HAND,
                         count);
    block->release();
    return -1;
  }
  if (msg_queue()->enqueue_head(block, &deadline) == -1) {
    ZephComRunLogf(256, "!!!EnQueue time out: procid:%d, traprid:%d, cmdcode:%d.\n",
                   conn_id_.iRemoteProcID, conn_id_.iTrapReceiverID, CMD_SHAKE_HAND);
    block->release();
  }
  return 0;
}

void Orvo_Svc_Handler::note_up_or_down(bool up) {
  if (up) {
    counters_.generation.fetch_add(1, std::memory_order_relaxed);
    counters_.connected_since_ms.store(ZephComCoarseNowMs(), std::memory_order_relaxed);
    return;
  }
  if (counters_.connected_since_ms.exchange(0, std::memory_order_relaxed) == 0) return;  // was not up
  counters_.outages.fetch_add(1, std::memory_order_relaxed);
  // What the kernel still holds unacknowledged will never reach the peer.
  int unacked = -1;
  const ACE_HANDLE socket = get_handle();
  if (socket == ACE_INVALID_HANDLE || ::ioctl(socket, SIOCOUTQ, &unacked) != 0) unacked = -1;
  counters_.unacked_at_loss.store(unacked, std::memory_order_relaxed);
  const std::string key = ZephComConnectionKey(conn_id_);
  ZephComRunLogf(256, "Connection %s down: %d byte(s) sent and not acknowledged by the peer.",
                 key.c_str(), unacked);
}

int Orvo_Svc_Handler::conn_state_inform(int state) {
  int cmdCode;
  if (state == SVC_CONN_FAIL)
    cmdCode = CMD_CONN_FAIL;
  else if (state == SVC_CONN_SUCCESS)
    cmdCode = CMD_CONN_SUCCESS;
  else
    return -1;
  note_up_or_down(state == SVC_CONN_SUCCESS);

  Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
  Com_Message_Processor* processor = mgr->find_msg_processor(cmdCode);
  if (processor == nullptr) {
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("***(%D) No processor to conn_state_inform.\n")));
    ZephComRunLog("No processor to conn_state_inform.", 0, 1);
    return 0;
  }
  size_t count = 0;
  if (!ZephComThrottlePass(processor->dispatch_counter(), processor->queue_full(),
                           processor->msg_queue(), count)) {
    ZephComDropProcessorFull(processor, this, cmdCode, count);
    return -1;
  }

  // A local notice in host byte order; it never goes over the wire.
  Msg_Header header(1, conn_id_.iLocalProcID, conn_id_.iRemoteProcID, 0, MSG_PRIORITY_HIGH, cmdCode,
                    MSG_TYPE_NORMAL, mgr->get_message_id(), conn_id_.iTrapReceiverID, 0);
  const char body = 0;
  ACE_Message_Block* block = make_frame_block(header, &body, 1);
  if (block == nullptr) return -1;
  ACE_Time_Value deadline = ZephOs::DeadlineAfter(ENQUEUE_DEADLINE_SECONDS);
  if (processor->msg_queue()->enqueue_tail(block, &deadline) == -1) {
    ZephComRunLogf(256, "conn_state_inform: enqueue_tail time out, cmdcode:%d.", cmdCode);
    block->release();
  }
  return 0;
}

int Orvo_Svc_Handler::handle_timeout(const ACE_Time_Value&, const void*) {
  ACE_ERROR((LM_ERROR, ACE_TEXT("***(%D) We should override handle_timeout().")));
  return 0;
}

int Orvo_Svc_Handler::handle_close(ACE_HANDLE, ACE_Reactor_Mask) {
  ACE_ERROR((LM_ERROR, ACE_TEXT("***(%D) We should override handle_close().")));
  return 0;
}

int Orvo_Svc_Handler::handle_special(ACE_Message_Block*) {
  ACE_ERROR((LM_ERROR, ACE_TEXT("***(%D) We should override handle_special().")));
  return 0;
}

int Orvo_Com_Mgr::complete_connection(Orvo_Svc_Handler* handler) {
  if (handler == nullptr) return 0;
  handler->state(Orvo_Svc_Handler::SVC_STATE_CONNECTED);
  handler->setTimeout(20);
  return 0;
}
