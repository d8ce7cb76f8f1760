// Orvo_Svc_Handler, send side: construction, open, the send thread that
// writes queued frames to the socket, the heartbeat, the connection state
// notices and the default hooks. The receive side is in
// zeph_com_svc_handler_recv.cpp.
#include "zeph_com_conn_history.h"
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
#include <chrono>
#include <cstddef>
#include <cstring>

#include <ace/ACE.h>
#include <ace/Log_Msg.h>

#include "ostime/zeph_os_time.h"
#include "zeph_com_acked.h"
#include "zeph_com_acked_receive.h"
#include "zeph_com_acked_send.h"
#include "zeph_com_backpressure.h"
#include "zeph_com_diag.h"
#include "zeph_com_keepalive.h"
#include "zeph_com_counters.h"
#include "zeph_com_drop_log.h"
#include "zeph_com_event_loop.h"
#include "zeph_com_flow_limit.h"
#include "zeph_com_log.h"
#include "zeph_com_mgr.h"
#include "zeph_com_mgr_send_block.h"
#include "zeph_com_mgr_send_path.h"
#include "zeph_com_periods.h"
#include "zeph_com_queue_state.h"
#include "zeph_com_reaper.h"
#include "zeph_com_send_flusher.h"
#include "zeph_com_send_queue.h"
#include "zeph_com_throttle.h"

namespace {

// Both water marks of every send queue: the byte limit of a full queue, at
// which a sender waits for room (or is refused by the throttle's check).
const size_t SEND_QUEUE_WATER_MARK = ZEPH_FLOW_FULL_BYTES;
// One gathering write takes at most this many frames, or stops once it holds
// this many bytes (the arrays live on the send thread's stack only; the
// measurement behind 512 is in bench/README.md).
const int SEND_BATCH_FRAMES = 512;
// A sender writes its frame itself only when its thread sent no frame for
// at least this long (and the connection is idle: nothing queued, nobody
// writing): a frame of a burst, to one connection or to many in turn, is
// left to the flusher or the send thread, which write many in one call.
const long long INLINE_GAP_NS = 20000;

long long SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// True when the calling thread's previous frame was sent less than
// INLINE_GAP_NS ago; notes this one.
bool InBurst() {
  thread_local long long last_ns = 0;
  const long long now = SteadyNs();
  const bool burst = now - last_ns < INLINE_GAP_NS;
  last_ns = now;
  return burst;
}
const size_t SEND_BATCH_BYTES = 256 * 1024;
// Stack of a connection's send thread, instead of the default 8 MiB of
// address space per connection: several times the deepest use seen (with
// batches of 512 frames, under AddressSanitizer; bench/README.md).
const size_t SEND_THREAD_STACK_BYTES = 256 * 1024;

// Writes every byte described by iov (which it advances in place), waiting
// for the socket whenever it is full. sent receives the bytes written, also
// on failure. MSG_NOSIGNAL: a peer that has gone away is an error, not a
// SIGPIPE that would end the host process. Before it waits for room, the
// connection the batch was taken for must still be the current one (queue
// not null): a batch begun on one connection never goes on after it ended.
// An inline writer (may_wait false) never waits: 1 when the socket is full.
int write_all(ACE_HANDLE socket, iovec* iov, int count, size_t& sent, Zeph_Send_Queue* queue,
              unsigned long generation, bool may_wait) {
  sent = 0;
  int first = 0;
  while (first < count && iov[first].iov_len == 0) ++first;
  while (first < count) {
    msghdr message;
    std::memset(&message, 0, sizeof message);
    message.msg_iov = iov + first;
    message.msg_iovlen = static_cast<size_t>(count - first);
    // MSG_DONTWAIT: an inline writer never blocks, whatever the socket's mode.
    ssize_t written = ::sendmsg(socket, &message, may_wait ? MSG_NOSIGNAL : MSG_NOSIGNAL | MSG_DONTWAIT);
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno == EWOULDBLOCK || errno == EAGAIN) {
        if (!may_wait) return 1;
        if (queue != nullptr && queue->current_generation() != generation) {
          errno = ECONNABORTED;
          return -1;
        }
        if (ZephComWaitForRoom(socket) != -1) continue;
      }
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

// One frame the send thread could not write (bytes at frame): counted by
// cause (taken while the connection was down, or a write that failed on a
// live one), its lines written as the per-second drop limit allows.
void note_send_failure(Orvo_Svc_Handler* handler, const char* frame, size_t bytes) {
  ZephComConnCounters& counters = handler->counters();
  ZephComCount(handler->queue_flag() == 0 ? counters.drop_conn_lost : counters.drop_write_failed);
  int cmdCode = 0;
  if (bytes >= static_cast<size_t>(MSG_HEADER_LENGTH)) {
    uint32_t wire = 0;
    std::memcpy(&wire, frame + offsetof(Msg_Header, nCmdCode_), sizeof wire);
    cmdCode = static_cast<int>(ntohl(wire));
  }
  const ConnectionID& id = handler->conn_id();
  if (ZephComDropLineDue(ZEPH_DROP_SEND_FAILED, handler, cmdCode, id.iRemoteProcID,
                         id.iTrapReceiverID)) {
    log_send_failure();
    log_svc_failure();
  }
}

// Every frame a block holds from its read pointer on (a pack's from the
// frame the read pointer is in) could not be written.
void note_send_failures(Orvo_Svc_Handler* handler, const ACE_Message_Block* block) {
  if (zeph_send::IsPack(block)) {
    zeph_send::ForEachPackFrame(block, [handler](const char* frame, size_t bytes) {
      note_send_failure(handler, frame, bytes);
    });
    return;
  }
  note_send_failure(handler, block->base(), block->length() + static_cast<size_t>(block->rd_ptr() - block->base()));
}

}  // namespace

Orvo_Svc_Handler::Orvo_Svc_Handler(int port, std::string ip, int local_port, ConnectionID id)
    : super(Orvo_Com_Mgr::Instance()->get_thread_mgr(),
            new (std::nothrow) Zeph_Send_Queue(SEND_QUEUE_WATER_MARK),
            Orvo_Alm_Reactor::Instance()->GetReactor()),
      remote_addr_(static_cast<u_short>(port), ip.c_str(), AF_UNSPEC),
      local_addr_(static_cast<u_short>(local_port)),
      conn_id_(id) {
  own_send_queue();
  // Until open, every attempt to queue a frame fails at once.
  msg_queue()->deactivate();
  if (zeph_acked::On()) acked_tx_ = new zeph_acked::Sender;
}

Orvo_Svc_Handler::Orvo_Svc_Handler()
    : super(Orvo_Com_Mgr::Instance()->get_thread_mgr(),
            new (std::nothrow) Zeph_Send_Queue(SEND_QUEUE_WATER_MARK),
            Orvo_Alm_Reactor::Instance()->GetReactor()) {
  own_send_queue();
}

unsigned long long Orvo_Svc_Handler::next_serial() {
  static std::atomic<unsigned long long> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

void Orvo_Svc_Handler::own_send_queue() {
  delete_msg_queue_ = true;  // the task owns the queue, whichever it is
  // Null when the queue could not be allocated (ACE then made a plain one):
  // such a handler is never opened.
  send_queue_ = dynamic_cast<Zeph_Send_Queue*>(msg_queue());
  msg_queue()->high_water_mark(SEND_QUEUE_WATER_MARK);
  msg_queue()->low_water_mark(SEND_QUEUE_WATER_MARK);
  zeph_reap::Track(this);
}

Orvo_Svc_Handler::~Orvo_Svc_Handler() {
  zeph_reap::Untrack(this);
  if (rx_stalled_.load(std::memory_order_relaxed)) ZephComRxForget(this);
  if (acked_rx_ != nullptr) {
    zeph_acked::ForgetAck(this);
    delete acked_rx_;
  }
  delete acked_tx_;
  if (msg_frag_ != nullptr) msg_frag_->release();
  msg_frag_ = nullptr;
  if (first_frame_ != nullptr) first_frame_->release();
  first_frame_ = nullptr;
  free_input_buffer();
}

// ---------------------------------------------------------------- lifetime

bool Orvo_Svc_Handler::try_add_ref() {
  long seen = refs_.load(std::memory_order_relaxed);
  while (seen > 0) {
    if (refs_.compare_exchange_weak(seen, seen + 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

void Orvo_Svc_Handler::release() {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) zeph_reap::Defer(this);
}

void Orvo_Svc_Handler::stop() {}

bool Orvo_Svc_Handler::send_thread_ending() const {
  return sender_exiting_.load(std::memory_order_acquire) &&
         ACE_OS::thr_equal(sender_thread_, ACE_Thread::self());
}

int Orvo_Svc_Handler::close(u_long) {
  // ACE calls close(0) on the send thread after svc has returned; that
  // thread touches nothing of the handler once its reference is gone.
  if (send_thread_ending() && sender_ref_.exchange(false)) {
    release();
    return 0;
  }
  return handle_close();
}

int Orvo_Svc_Handler::start_send_thread(long priority) {
  add_ref();
  sender_ref_.store(true);
  // A small stack: the thread's deepest path is a write and a run-log line,
  // and a server with thousands of connections has one such thread each.
  size_t stack_size[1] = {SEND_THREAD_STACK_BYTES};
  if (activate(THR_DETACHED, 1, 0, priority, -1, nullptr, nullptr, nullptr, stack_size) == -1) {
    const int error = errno;
    sender_ref_.store(false);
    release();
    errno = error;
    return -1;
  }
  sender_started_.store(true, std::memory_order_relaxed);
  return 0;
}

void Orvo_Svc_Handler::start_send_thread_on_demand() {
  if (send_queue_ == nullptr) return;
  {
    std::lock_guard<std::mutex> hold(sender_lock_);
    if (sender_state_ != SENDER_NONE) return;
    sender_state_ = SENDER_WANTED;
  }
  send_queue_->take_on_demand(&Orvo_Svc_Handler::start_wanted_send_thread, this);
}

void Orvo_Svc_Handler::start_wanted_send_thread(void* handler) {
  // The thread that queued the frame holds a reference to the handler, or
  // is its event loop.
  Orvo_Svc_Handler* self = static_cast<Orvo_Svc_Handler*>(handler);
  std::lock_guard<std::mutex> hold(self->sender_lock_);
  if (self->sender_state_ != SENDER_WANTED) return;
  if (self->start_send_thread(ACE_DEFAULT_THREAD_PRIORITY) == 0) {
    self->sender_state_ = SENDER_STARTED;
    return;
  }
  // The frames wait in the queue; the next one queued tries again.
  if (!self->sender_failure_logged_) {
    self->sender_failure_logged_ = true;
    ZephComRunLog("Orvo_Acceptor_Svc_Handler::open: the send thread could not be started.", 0, 1);
  }
  self->send_queue_->take_on_demand(&Orvo_Svc_Handler::start_wanted_send_thread, self);
}

bool Orvo_Svc_Handler::no_more_send_thread() {
  std::lock_guard<std::mutex> hold(sender_lock_);
  sender_state_ = SENDER_BARRED;
  return !sender_started_.load(std::memory_order_relaxed);
}

void Orvo_Svc_Handler::end_connection() {
  const ACE_HANDLE handle = get_handle();
  if (handle == ACE_INVALID_HANDLE) return;
  acked_end();
  // What the kernel still holds unacknowledged will never reach the peer
  // (read now: the loss notice comes after the handle is gone).
  int unacked = -1;
  if (::ioctl(handle, SIOCOUTQ, &unacked) != 0) unacked = -1;
  counters_.unacked_at_loss.store(unacked, std::memory_order_relaxed);
  // Out of the reactor before the descriptor can be closed, so that a reused
  // number never reaches this handler; shut down, so that a send thread
  // waiting for room wakes with an error.
  if (reactor() != nullptr)
    reactor()->remove_handler(handle, ACE_Event_Handler::READ_MASK | ACE_Event_Handler::DONT_CALL);
  ACE_OS::shutdown(handle, ACE_SHUTDOWN_BOTH);
  peer().set_handle(ACE_INVALID_HANDLE);
  if (send_queue_ != nullptr)
    send_queue_->link_down(handle);
  else
    ACE_OS::closesocket(handle);
}

ACE_INET_Addr Orvo_Svc_Handler::remote_addr_copy() {
  std::lock_guard<std::mutex> hold(addr_lock_);
  return remote_addr_;
}

int Orvo_Svc_Handler::open(void*) {
  ever_used_.store(true, std::memory_order_relaxed);
  if (send_queue_ == nullptr) return -1;
  if (peer().enable(ACE_NONBLOCK) == -1) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("***(%D) (%t) %p\n"), ACE_TEXT("disable")));
    return -1;
  }
  Orvo_Com_Mgr::Instance()->complete_connection(this);
  // An accepted connection's peer address was read by the acceptor already.
  if (!remote_addr_known_) {
    std::lock_guard<std::mutex> hold(addr_lock_);
    if (peer().get_remote_addr(remote_addr_) == -1) return -1;
  }
  if (peer().get_local_addr(local_addr_) == -1) return -1;
  if (!socket_options_set_) {
    // Frames leave as soon as the send thread writes them: no Nagle delay
    // behind an unacknowledged segment (not applicable to every socket kind).
    int no_delay = 1;
    peer().set_option(IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay);
    // A peer that vanishes without FIN or RST is noticed in seconds, not
    // after the kernel's quarter of an hour of retries.
    // (Its address family is known from the local address just read.)
    ZephComKeepaliveApply(peer().get_handle(), local_addr_.get_type());
  }
  if (reactor() == nullptr || reactor()->register_handler(this, ACE_Event_Handler::READ_MASK) == -1)
    return -1;
  // Frames of a burst go to the flusher from now on (set before the queue
  // takes frames: senders read it without a lock).
  send_queue_->flush_on_demand(&Orvo_Svc_Handler::schedule_flush, this);
  msg_queue()->activate();
  msg_queue()->high_water_mark(SEND_QUEUE_WATER_MARK);
  msg_queue()->low_water_mark(SEND_QUEUE_WATER_MARK);
  queue_full_flag_.store(0, std::memory_order_relaxed);
  send_count_.store(0, std::memory_order_relaxed);
  rx_to_end_ = false;  // a new connection is stalled again as its processor fills
  // The send thread may write from now on, the first frame ahead of all.
  send_queue_->link_up(get_handle(), first_frame_);
  first_frame_ = nullptr;
  return 0;
}

bool Orvo_Svc_Handler::schedule_flush(void* handler) {
  return zeph_flush::Schedule(static_cast<Orvo_Svc_Handler*>(handler));
}

void Orvo_Svc_Handler::flush_queued() {
  if (send_queue_ == nullptr) return;
  send_queue_->flush_begin();
  ACE_Message_Block* frames[SEND_BATCH_FRAMES + 1];
  iovec pieces[SEND_BATCH_FRAMES + 1];
  Zeph_Send_Queue::Link link;
  const int count = send_queue_->try_take(frames + 1, SEND_BATCH_FRAMES, SEND_BATCH_BYTES, link);
  if (count == -1) return;
  write_taken(frames, count, pieces, link.fd, link.generation, link.first, false);
  // Whatever is left (more than a batch, or queued meanwhile) schedules the
  // connection again, or goes to the send thread when the socket was full.
  send_queue_->release(link);
}

bool Orvo_Svc_Handler::send_queue_drained() {
  return send_queue_ == nullptr || send_queue_->drained();
}

int Orvo_Svc_Handler::svc() {
  sender_thread_ = ACE_Thread::self();
  RunLogThreadInfo(__FILE__, __LINE__, THREAD_START);
  // A handler given its socket without open (a subclass driving it by
  // hand) writes to that socket; an opened one has published its link
  // before its send thread starts.
  if (send_queue_ != nullptr && send_queue_->never_linked() && get_handle() != ACE_INVALID_HANDLE)
    send_queue_->link_up(get_handle(), nullptr);
  // The batch goes in behind room for the connection's first frame, and
  // the gathering write's pieces beside it.
  ACE_Message_Block* frames[SEND_BATCH_FRAMES + 1];
  iovec pieces[SEND_BATCH_FRAMES + 1];

  for (;;) {
    // Waits for a connection and a frame: while the connection is down the
    // frames stay in the queue.
    Zeph_Send_Queue::Link link;
    const int count =
        send_queue_ != nullptr ? send_queue_->take(frames + 1, SEND_BATCH_FRAMES, SEND_BATCH_BYTES, link)
                               : -1;
    if (count == -1) {
      if (send_queue_ == nullptr || errno == ESHUTDOWN || ZephComQueueDeactivated(msg_queue())) {
        ZephComRunLog("Orvo_Svc_Handler::svc, queue deactivated!", 0, 1);
        ACE_DEBUG((LM_DEBUG, ACE_TEXT("***(%D) svc: queue deactivated, exiting\n")));
        break;
      }
      continue;
    }
    write_taken(frames, count, pieces, link.fd, link.generation, link.first, true);
    send_queue_->release(link);
  }

  ZephComRunLog("   *********** Svc_handle:svc exit.\n", 0, 1);
  RunLogThreadInfo(__FILE__, __LINE__, THREAD_EXIT);
  sender_exiting_.store(true, std::memory_order_release);
  return 0;
}

void Orvo_Svc_Handler::write_taken(ACE_Message_Block** frames, int count, iovec* pieces, ACE_HANDLE fd,
                                   unsigned long generation, ACE_Message_Block* first, bool may_wait) {
  if (first != nullptr) {
    frames[0] = first;
    write_batch(frames, count + 1, true, pieces, fd, generation, may_wait);
  } else {
    write_batch(frames + 1, count, false, pieces, fd, generation, may_wait);
  }
}

namespace {

// Moves the frames of a pack from cut (the start of a frame) on into a new
// pack, its read pointer at the same byte of the frame cut; the pack then
// ends before cut. Null (the pack unchanged) on no memory.
ACE_Message_Block* SplitPackAt(ACE_Message_Block* pack, char* cut) {
  const size_t tail = static_cast<size_t>(pack->wr_ptr() - cut);
  ACE_Message_Block* after = zeph_send::NewPackBlock(tail);
  if (after == nullptr) return nullptr;
  after->copy(cut, tail);
  after->msg_priority(pack->msg_priority());
  after->rd_ptr(static_cast<size_t>(pack->rd_ptr() - cut));
  zeph_send::PackFrames(after) = zeph_send::PackFrames(pack);
  uint32_t before = 0;
  for (const char* at = zeph_send::PackData(pack); at < cut; at += zeph_send::FrameSizeAt(at)) ++before;
  pack->wr_ptr(cut);
  pack->rd_ptr(cut);
  zeph_send::PackFrames(pack) = before;
  return after;
}

}  // namespace

void Orvo_Svc_Handler::write_batch(ACE_Message_Block** frames, int total, bool has_first,
                                   iovec* pieces, ACE_HANDLE fd, unsigned long generation,
                                   bool may_wait) {
  // One gathering write for the first frame and the batch, completed across
  // partial writes. Each block is written from its read pointer: a rest
  // parked by an earlier write starts where that write stopped. A pack is one
  // piece of many frames.
  ACE_Message_Block* const first = has_first ? frames[0] : nullptr;
  if (first != nullptr) first->rd_ptr(first->base());
  // Acknowledged delivery: numbered as they first go out (a frame sent
  // again keeps its number), and kept once written.
  zeph_acked::Sender* const kept = acked_tx_ != nullptr && acked_tx_->numbering() ? acked_tx_ : nullptr;
  if (kept != nullptr)
    for (int i = 0; i < total; ++i) kept->number(frames[i]);
  for (int i = 0; i < total; ++i) {
    pieces[i].iov_base = frames[i]->rd_ptr();
    pieces[i].iov_len = frames[i]->length();
  }
  size_t sent = 0;
  const int rc = write_all(fd, pieces, total, sent, keep_frames_on_loss_ ? send_queue_ : nullptr,
                           generation, may_wait);
  if (rc == 0) {
    uint64_t out = 0;
    for (int i = 0; i < total; ++i) {
      out += zeph_send::FramesIn(frames[i]);
      if (kept != nullptr)
        kept->keep(frames[i]);
      else
        frames[i]->release();
    }
    counters_.frames_out.fetch_add(out, std::memory_order_relaxed);
    counters_.bytes_out.fetch_add(sent, std::memory_order_relaxed);
    return;
  }

  // Blocks written in full before the stop are gone out, and so are the
  // frames a pack finished before it.
  int done = 0;
  size_t written = 0;
  uint64_t out = 0;
  while (done < total && written + frames[done]->length() <= sent) {
    written += frames[done]->length();
    out += zeph_send::FramesIn(frames[done]);
    ++done;
  }
  for (int i = 0; i < done; ++i) {
    if (kept != nullptr)
      kept->keep(frames[i]);
    else
      frames[i]->release();
  }
  ACE_Message_Block* const stopped = done < total ? frames[done] : nullptr;  // the block cut short
  const size_t into = sent - written;  // its bytes written
  char* cut_frame = nullptr;           // in a pack: the first frame not finished
  if (stopped != nullptr && zeph_send::IsPack(stopped)) {
    size_t whole = 0;
    zeph_send::PackSplit(stopped, into, whole, cut_frame);
    out += whole;
    zeph_send::PackFrames(stopped) -= static_cast<uint32_t>(whole);
  }
  counters_.frames_out.fetch_add(out, std::memory_order_relaxed);
  counters_.bytes_out.fetch_add(sent, std::memory_order_relaxed);

  if (rc == 1) {
    // The socket is full (an inline write): the frame begun is finished
    // first by the next writer on this connection, the others wait their
    // turn at the head of the queue.
    ACE_Message_Block* rest = nullptr;
    int keep = done;
    if (stopped != nullptr && into > 0) {
      rest = stopped;
      rest->rd_ptr(into);
      ++keep;
      if (kept != nullptr && cut_frame != nullptr && cut_frame > zeph_send::PackData(rest)) {
        // Acknowledged delivery: the frames finished before the cut reached
        // the peer and are kept like any block written whole; the rest goes
        // on from a pack of its own, so that a loss before it is finished
        // sends again from the frame cut (the frames before it are kept).
        ACE_Message_Block* after = SplitPackAt(rest, cut_frame);
        if (after != nullptr) {
          kept->keep(rest);
          frames[done] = rest = after;
          cut_frame = zeph_send::PackData(after);
        }
      }
    }
    Zeph_Send_Queue::Link link;
    link.fd = fd;
    link.generation = generation;
    send_queue_->mark_full();
    if (send_queue_->park(link, rest, frames + keep, total - keep)) return;
    for (int i = done; i < total; ++i) {
      if (frames[i] == rest && cut_frame != nullptr) rest->rd_ptr(cut_frame);
      note_send_failures(this, frames[i]);
      frames[i]->release();
    }
    return;
  }

  // A pack cut short is taken up again at the frame the write stopped in;
  // with acknowledged delivery from its first frame, as none of it is
  // acknowledged (the receiver drops what it took already).
  if (cut_frame != nullptr) stopped->rd_ptr(cut_frame);
  if (kept != nullptr && stopped != nullptr && zeph_send::IsPack(stopped)) {
    stopped->rd_ptr(zeph_send::PackData(stopped));
    uint32_t all = 0;
    zeph_send::ForEachPackFrame(stopped, [&](const char*, size_t) { ++all; });
    zeph_send::PackFrames(stopped) = all;
  }
  if (keep_frames_on_loss_) {
    // The connection is lost (or about to be found lost: the shutdown makes
    // the event loop see it). The frame cut short never reached the peer
    // whole, so it goes again in full, with the untouched ones, on the next
    // connection; the connection's own first frame is not carried over.
    ACE_OS::shutdown(fd, ACE_SHUTDOWN_BOTH);
    send_queue_->write_failed(generation);
    int keep = done;
    if (first != nullptr && keep == 0) {
      first->release();
      keep = 1;
    }
    if (keep < total && send_queue_->put_back(frames + keep, total - keep)) return;
    for (int i = keep; i < total; ++i) {
      note_send_failures(this, frames[i]);
      frames[i]->release();
    }
    return;
  }
  // Each frame not written in full is dropped (counted, and logged as the
  // drop limit allows).
  for (int i = done; i < total; ++i) {
    note_send_failures(this, frames[i]);
    frames[i]->release();
  }
}

int Orvo_Svc_Handler::put_frame(ACE_Message_Block* frame, bool head, ACE_Time_Value* deadline,
                                const ACE_Time_Value* wait) {
  if (send_queue_ == nullptr) {
    ACE_Time_Value until;
    if (deadline == nullptr && wait != nullptr) {
      until = ZephOs::Now() + *wait;
      deadline = &until;
    }
    return (head ? msg_queue()->enqueue_head(frame, deadline)
                 : msg_queue()->enqueue_tail(frame, deadline)) == -1
               ? -1
               : 0;
  }
  // A frame on a connection idle for a while is written here and now: no
  // wake-up of the send thread, none of its reply.
  Zeph_Send_Queue::Link link;
  if (!InBurst() && send_queue_->claim(link)) {
    iovec piece;
    write_batch(&frame, 1, false, &piece, link.fd, link.generation, false);
    send_queue_->release(link);
    return 0;
  }
  return send_queue_->put(frame, head, deadline, wait);
}

int Orvo_Svc_Handler::put_packed(const Msg_Header& wire, const void* body, int length) {
  if (send_queue_ == nullptr || length < 0) return 1;
  const size_t body_bytes = static_cast<size_t>(length);
  if (MSG_HEADER_LENGTH + body_bytes > Zeph_Send_Queue::kPackFrameMax) return 1;
  Zeph_Send_Queue::Link link;
  if (!InBurst() && send_queue_->claim(link)) {
    // Written by the caller, as put_frame does: a block for what the socket
    // may leave over.
    zeph_send::QueueResult why = zeph_send::QUEUED;
    ACE_Message_Block* frame = zeph_send::BuildFrameBlock(wire, body, length, why);
    if (frame == nullptr) {
      send_queue_->release(link);
      return 1;
    }
    iovec piece;
    write_batch(&frame, 1, false, &piece, link.fd, link.generation, false);
    send_queue_->release(link);
    return 0;
  }
  return send_queue_->append(&wire, MSG_HEADER_LENGTH, body, body_bytes);
}

int Orvo_Svc_Handler::send_shk_hand_msg(int recvProcId, int trapRecvId) {
  // From the handlers' timers on the event loop, which never waits for room.
  ACE_Time_Value deadline =
      ZephComOnEventLoop() ? ZephOs::Now() : ZephOs::DeadlineAfter(ENQUEUE_DEADLINE_SECONDS);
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
  if (queue_flag_.load(std::memory_order_relaxed) == 0) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("***(%D) Svc handle queueflag is false, send fail.\n")));
    return -1;
  }
  zeph_send::Destination to{this, conn_id_.iRemoteProcID, conn_id_.iTrapReceiverID};
  switch (zeph_send::QueueFrame(to, header, &body, 1, MSG_PRIORITY_HIGH, CMD_SHAKE_HAND, nullptr, 0,
                                &deadline)) {
    case zeph_send::QUEUED:
      return 0;
    case zeph_send::ENQUEUE_FAIL:
      ZephComRunLogf(256, "!!!EnQueue time out: procid:%d, traprid:%d, cmdcode:%d.\n",
                     conn_id_.iRemoteProcID, conn_id_.iTrapReceiverID, CMD_SHAKE_HAND);
      return 0;
    default:  // no memory, or refused by the throttle (its line is written)
      return -1;
  }
}

void Orvo_Svc_Handler::note_up_or_down(bool up) {
  if (up) {
    counters_.generation.fetch_add(1, std::memory_order_relaxed);
    counters_.connected_since_ms.store(ZephComCoarseNowMs(), std::memory_order_relaxed);
    counters_.down_since_ms.store(0, std::memory_order_relaxed);
    counters_.next_attempt_ms.store(0, std::memory_order_relaxed);
    counters_.end_cause.store(ZEPH_END_UNKNOWN, std::memory_order_relaxed);
    ZephComConnHistoryUp(this);
    return;
  }
  const int64_t up_since = counters_.connected_since_ms.exchange(0, std::memory_order_relaxed);
  if (up_since == 0) return;  // was not up
  counters_.down_since_ms.store(ZephComCoarseNowMs(), std::memory_order_relaxed);
  counters_.outages.fetch_add(1, std::memory_order_relaxed);
  // What the kernel still holds unacknowledged will never reach the peer.
  int unacked = -1;
  const ACE_HANDLE socket = get_handle();
  if (socket == ACE_INVALID_HANDLE)
    unacked = counters_.unacked_at_loss.load(std::memory_order_relaxed);  // noted by end_connection
  else if (::ioctl(socket, SIOCOUTQ, &unacked) != 0)
    unacked = -1;
  counters_.unacked_at_loss.store(unacked, std::memory_order_relaxed);
  const std::string key = ZephComConnectionKey(conn_id_);
  ZephComRunLogf(256, "Connection %s down: %d byte(s) sent and not acknowledged by the peer.",
                 key.c_str(), unacked);
  ZephComConnHistoryNote(this, up_since);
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
  zeph_send::QueueResult why = zeph_send::QUEUED;
  ACE_Message_Block* block = zeph_send::BuildFrameBlock(header, &body, 1, why);
  if (block == nullptr) return -1;
  // Never waits for room: a notice is raised on the event loop (the
  // processor's own queue takes it at once; a host's full one refuses it).
  ACE_Time_Value now = ZephOs::Now();
  if (processor->msg_queue()->enqueue_tail(block, &now) == -1) {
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
