// Orvo_Svc_Handler, receive side: reassembling frames from the byte stream
// and dispatching each complete frame on the event loop thread.
//
// The handler reads through a per-connection input buffer: when the buffer
// holds no complete frame, one recv of up to 64 KiB refills it (or, for a
// body larger than the buffer, one recv goes straight into the frame block),
// and handle_input dispatches every complete frame the buffer then holds, in
// arrival order, before it returns to the reactor. One recv per callback, and
// at most a few more while each fills the buffer, keeps a busy peer from
// starving the other connections of the event loop. The buffer is 4 KiB until
// the connection first sends a frame that does not come whole in one read or
// fills it, and again once a callback's last read was small and left no
// partial frame: an idle server with thousands of peers that only registered,
// or that sent a burst long ago, does not hold 64 KiB per connection.
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include <ace/Log_Msg.h>
#include <ace/Message_Block.h>

#include "ostime/zeph_os_time.h"
#include "zeph_com_acked.h"
#include "zeph_com_acked_receive.h"
#include "zeph_com_addr_text.h"
#include "zeph_com_backpressure.h"
#include "zeph_com_frame_feed.h"
#include "zeph_com_frame_log.h"
#include "zeph_com_counters.h"
#include "zeph_com_drop_log.h"
#include "zeph_com_flow_limit.h"
#include "zeph_com_log.h"
#include "zeph_com_message_processor.h"
#include "zeph_com_mgr.h"
#include "zeph_com_mgr_send_block.h"
#include "zeph_com_mgr_send_path.h"
#include "zeph_com_processor_queue.h"
#include "zeph_com_svc_handler.h"
#include "zeph_com_throttle.h"

namespace {

// The most frames held for one hand-off (a read of the large buffer holds
// fewer unless the bodies are small).
const size_t kMaxHandoff = 1024;

// Reads the header of a frame block (host order, read pointer at the header).
inline Msg_Header* frame_header(ACE_Message_Block* block) {
  return reinterpret_cast<Msg_Header*>(block->rd_ptr());
}

inline bool would_block(int error) {
  return error == EWOULDBLOCK || error == EAGAIN || error == EINTR;
}

// First size of a large body's frame block when the buffer holds less.
const size_t kFirstBlock = 4096;

// Makes room for want more bytes in a large body's frame block of a frame
// of total bytes: at least double the block, never past the frame's end.
// false (errno ENOMEM) when no memory is left.
bool grow_frame_block(ACE_Message_Block* block, size_t total, size_t want) {
  if (block->space() >= want) return true;
  size_t capacity = block->size() * 2;
  const size_t needed = block->length() + want;
  if (capacity < needed) capacity = needed;
  if (capacity > total) capacity = total;
  if (block->size(capacity) == 0) return true;
  errno = ENOMEM;
  return false;
}

}  // namespace

// ---------------------------------------------------------------- in place
//
// A frame that comes whole in the large input buffer is handed to its
// processor where it lies: its header is decoded in place, and a message
// block and a data block of its own, kept in a slot of the buffer, point at
// its bytes. The buffer counts the frames held: the event loop holds a large
// bias while it reads into the buffer and subtracts it, less the frames it
// handed out, when it moves on; each frame's release subtracts one, and
// whoever brings the count to zero frees the buffer. A read never writes
// over a frame that is held: the buffer is started over only when every
// frame of it was released, else the next read goes past the frames held or
// into a fresh buffer, where the partial frame is copied.

namespace {

constexpr long kRxBias = 1L << 40;
// Frame slots of one buffer: frames of 256 bytes and more all go in place;
// smaller ones once the slots are used are copied, as before.
constexpr size_t kRxSlots = 256;
constexpr size_t kRxData = 64 * 1024;
// Buffers let go of by their connection but held by a frame, at most: past
// this, frames are copied (a slow processor holding one small frame of each
// of many buffers does not hold them all).
constexpr long kRxMostPinned = 256;
// Free buffers kept for the next connection that needs one.
constexpr size_t kRxPoolMost = 16;

std::atomic<long> g_rx_pinned{0};

}  // namespace

struct ZephRxBuffer {
  std::atomic<long> refs{kRxBias};  // bias while the connection reads into it, plus one per frame held
  char pad_[64 - sizeof(std::atomic<long>)];
  ZephRxBuffer* next_free = nullptr;  // in the pool
};

namespace {

constexpr size_t Round16(size_t n) { return (n + 15) & ~static_cast<size_t>(15); }

// A frame delivered in place: released, it gives its slot back to the buffer
// (never frees memory of its own); duplicated or cloned, it gives a copy in
// a block of its own, so that nothing outlives the buffer unknown to it.
class RxFrameBlock : public ACE_Message_Block {
 public:
  RxFrameBlock(ACE_Data_Block* data, ZephRxBuffer* owner)
      : ACE_Message_Block(data, ACE_Message_Block::DONT_DELETE, nullptr), owner_(owner) {}
  ACE_Message_Block* release() override;
  ACE_Message_Block* duplicate() const override { return copy_out(); }
  ACE_Message_Block* clone(Message_Flags) const override { return copy_out(); }

 private:
  ACE_Message_Block* copy_out() const {
    ACE_Message_Block* copy = zeph_send::NewFrameBlock(length());
    if (copy == nullptr) return nullptr;
    std::memcpy(copy->wr_ptr(), rd_ptr(), length());
    copy->wr_ptr(length());
    copy->msg_priority(msg_priority());
    return copy;
  }
  ZephRxBuffer* owner_;
};

struct RxSlot {
  alignas(16) unsigned char block[Round16(sizeof(RxFrameBlock))];
  alignas(16) unsigned char data[Round16(sizeof(ACE_Data_Block))];
};

constexpr size_t kRxSlotsOffset = Round16(sizeof(ZephRxBuffer));
constexpr size_t kRxDataOffset = kRxSlotsOffset + kRxSlots * sizeof(RxSlot);
constexpr size_t kRxBytes = kRxDataOffset + kRxData;
static_assert(kRxDataOffset % 16 == 0, "a frame at an offset that is a multiple of 4 is aligned for Msg_Frame");

inline RxSlot* RxSlots(ZephRxBuffer* b) {
  return reinterpret_cast<RxSlot*>(reinterpret_cast<char*>(b) + kRxSlotsOffset);
}
inline char* RxData(ZephRxBuffer* b) { return reinterpret_cast<char*>(b) + kRxDataOffset; }

std::mutex g_rx_pool_lock;
ZephRxBuffer* g_rx_pool = nullptr;
size_t g_rx_pool_count = 0;

ZephRxBuffer* RxTake() {
  {
    std::lock_guard<std::mutex> hold(g_rx_pool_lock);
    if (ZephRxBuffer* b = g_rx_pool) {
      g_rx_pool = b->next_free;
      --g_rx_pool_count;
      b->next_free = nullptr;
      b->refs.store(kRxBias, std::memory_order_relaxed);
      return b;
    }
  }
  void* raw = std::aligned_alloc(64, (kRxBytes + 63) & ~static_cast<size_t>(63));
  return raw == nullptr ? nullptr : ::new (raw) ZephRxBuffer;
}

// The last reference of a let-go buffer is gone.
void RxFree(ZephRxBuffer* b) {
  g_rx_pinned.fetch_sub(1, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> hold(g_rx_pool_lock);
    if (g_rx_pool_count < kRxPoolMost) {
      b->next_free = g_rx_pool;
      g_rx_pool = b;
      ++g_rx_pool_count;
      return;
    }
  }
  b->~ZephRxBuffer();
  std::free(b);
}

// The connection lets go of b, of which it handed out handed frames.
void RxLetGo(ZephRxBuffer* b, long handed) {
  g_rx_pinned.fetch_add(1, std::memory_order_relaxed);
  const long drop = kRxBias - handed;
  if (b->refs.fetch_sub(drop, std::memory_order_acq_rel) == drop) RxFree(b);
}

ACE_Message_Block* RxFrameBlock::release() {
  if (ACE_Message_Block* rest = cont()) {
    cont(nullptr);
    rest->release();
  }
  ZephRxBuffer* owner = owner_;
  // A data block grown past the frame (size()) owns its new buffer and frees it here.
  data_block()->~ACE_Data_Block();
  this->~RxFrameBlock();
  if (owner->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) RxFree(owner);
  return nullptr;
}

}  // namespace

void Orvo_Svc_Handler::free_input_buffer() {
  if (rx_buf_ != nullptr)
    RxLetGo(rx_buf_, rx_handed_);
  else
    delete[] in_buf_;
  rx_buf_ = nullptr;
  rx_handed_ = 0;
  rx_slots_ = 0;
  in_buf_ = nullptr;
  in_cap_ = 0;
  in_begin_ = in_end_ = 0;
}

bool Orvo_Svc_Handler::rx_make_room() {
  const size_t held = in_end_ - in_begin_;
  const long outstanding =
      rx_handed_ == 0 ? 0 : rx_handed_ - (kRxBias - rx_buf_->refs.load(std::memory_order_acquire));
  if (outstanding == 0) {
    // No frame of the buffer is held: it starts over.
    if (rx_handed_ != 0) rx_buf_->refs.store(kRxBias, std::memory_order_relaxed);
    rx_handed_ = 0;
    rx_slots_ = 0;
    if (held > 0 && in_begin_ > 0) std::memmove(in_buf_, in_buf_ + in_begin_, held);
    in_begin_ = 0;
    in_end_ = held;
    return true;
  }
  // Frames held: read on past them while half the buffer is free.
  if (in_cap_ - in_end_ >= in_cap_ / 2 && rx_slots_ <= kRxSlots / 2) return true;
  ZephRxBuffer* fresh = RxTake();
  if (fresh == nullptr) {
    errno = ENOMEM;
    return false;
  }
  if (held > 0) std::memcpy(RxData(fresh), in_buf_ + in_begin_, held);
  RxLetGo(rx_buf_, rx_handed_);
  rx_buf_ = fresh;
  rx_handed_ = 0;
  rx_slots_ = 0;
  in_buf_ = RxData(fresh);
  in_begin_ = 0;
  in_end_ = held;
  return true;
}

// ---------------------------------------------------------------- feeding

int ZephComFrameFeed::Input(Orvo_Svc_Handler& handler, ZephComFrameFeed& feed) {
  handler.feed_ = &feed;
  const int result = handler.handle_input(ACE_INVALID_HANDLE);
  handler.feed_ = nullptr;
  return result;
}

void ZephComFrameFeed::Offer(Orvo_Svc_Handler& handler) { handler.acked_offer(); }

ssize_t ZephComFrameFeed::Read(char* to, size_t n) {
  if (left == 0) {
    if (closed) return 0;
    errno = EWOULDBLOCK;
    return -1;
  }
  const size_t count = n < left ? n : left;
  std::memcpy(to, data, count);
  data += count;
  left -= count;
  return static_cast<ssize_t>(count);
}

// ---------------------------------------------------------------- reading

int Orvo_Svc_Handler::take_frame(ACE_Message_Block*& frame) {
  frame = nullptr;
  const size_t avail = in_end_ - in_begin_;

  // A body larger than the buffer is collected in its frame block.
  if (msg_frag_ != nullptr) {
    const size_t total = MSG_HEADER_LENGTH + static_cast<size_t>(frame_header(msg_frag_)->nBodyLen_);
    const size_t missing = total - msg_frag_->length();
    const size_t take = avail < missing ? avail : missing;
    if (take > 0) {
      if (!grow_frame_block(msg_frag_, total, take)) return -1;
      std::memcpy(msg_frag_->wr_ptr(), in_buf_ + in_begin_, take);
      msg_frag_->wr_ptr(take);
      in_begin_ += take;
    }
    if (msg_frag_->length() < total) return 0;
    frame = msg_frag_;
    msg_frag_ = nullptr;
    return static_cast<int>(total);
  }

  if (avail < static_cast<size_t>(MSG_HEADER_LENGTH)) return 0;

  Msg_Header header;
  std::memcpy(static_cast<void*>(&header), in_buf_ + in_begin_, MSG_HEADER_LENGTH);
  header.decode();

  if (header.nBodyLen_ > MSG_RECV_MAX_LENGTH) {
    ZephComRunLogf(128, "Data body is too big (%d bytes).", header.nBodyLen_);
    ZephComCount(g_zephCounters.decode_failures);
    errno = EINVAL;
    return -1;
  }
  if (header.nBodyLen_ < 0) {
    // No block can hold a negative body: the two texts of a failed frame
    // block, by what a block of 36 + nBodyLen_ bytes would have been.
    if (static_cast<long>(MSG_HEADER_LENGTH) + header.nBodyLen_ <= 0)
      ZephComRunLogf(256, "!!!Fatal error! data_block func returned NULL: %d,%d,%d,%d,%d,%d,%d.\n",
                     header.nBodyLen_, header.nSendProcID_, header.nRecvProcID_, header.nCmdCode_,
                     header.nMsgID_, header.nTrapRecvID_, header.nSendIP_);
    else
      ZephComRunLog("msg_frag_->copy is failed.", 0, 1);
    ZephComCount(g_zephCounters.decode_failures);
    errno = EINVAL;
    return -1;
  }

  const size_t total = MSG_HEADER_LENGTH + static_cast<size_t>(header.nBodyLen_);
  // A frame that fits the buffer waits there until it is complete.
  if (total <= kInBufSize && avail < total) return 0;

  // Whole in the large buffer, at an offset a header may lie at, and not an
  // answer (its waiter may keep it): delivered in place.
  if (rx_buf_ != nullptr && total <= avail && (in_begin_ & 3u) == 0 && rx_slots_ < kRxSlots &&
      header.nMsgType_ != MSG_TYPE_ACK && g_rx_pinned.load(std::memory_order_relaxed) < kRxMostPinned) {
    char* at = in_buf_ + in_begin_;
    std::memcpy(at, static_cast<const void*>(&header), MSG_HEADER_LENGTH);
    RxSlot& slot = RxSlots(rx_buf_)[rx_slots_++];
    static ACE_Allocator* const heap = ACE_Allocator::instance();
    ACE_Data_Block* data = ::new (slot.data) ACE_Data_Block(
        total, ACE_Message_Block::MB_DATA, at, heap, nullptr, ACE_Message_Block::DONT_DELETE, heap);
    RxFrameBlock* block = ::new (slot.block) RxFrameBlock(data, rx_buf_);
    block->wr_ptr(total);
    ++rx_handed_;
    in_begin_ += total;
    frame = block;
    return static_cast<int>(total);
  }

  // A larger one starts with room for what the buffer holds; it grows as
  // the rest arrives.
  // A frame that fits the buffer takes one chunk of the frame-block pool
  // (block, data block and buffer in one allocation, recycled); the worker
  // that frees it gives the chunk back for the next read.
  const size_t first = avail > kFirstBlock ? avail : kFirstBlock;
  ACE_Message_Block* block = total <= kInBufSize
                                 ? zeph_send::NewFrameBlock(total)
                                 : new (std::nothrow) ACE_Message_Block(first);
  if (block == nullptr || block->data_block() == nullptr || block->base() == nullptr) {
    ZephComRunLogf(256, "!!!Fatal error! data_block func returned NULL: %d,%d,%d,%d,%d,%d,%d.\n",
                   header.nBodyLen_, header.nSendProcID_, header.nRecvProcID_, header.nCmdCode_,
                   header.nMsgID_, header.nTrapRecvID_, header.nSendIP_);
    if (block != nullptr) block->release();
    errno = ENOMEM;
    return -1;
  }
  std::memcpy(block->wr_ptr(), &header, MSG_HEADER_LENGTH);
  block->wr_ptr(MSG_HEADER_LENGTH);
  in_begin_ += MSG_HEADER_LENGTH;

  const size_t body_avail = avail - MSG_HEADER_LENGTH;
  const size_t body_len = total - MSG_HEADER_LENGTH;
  const size_t take = body_avail < body_len ? body_avail : body_len;
  if (take > 0) {
    std::memcpy(block->wr_ptr(), in_buf_ + in_begin_, take);
    block->wr_ptr(take);
    in_begin_ += take;
  }
  if (block->length() == total) {
    frame = block;
    return static_cast<int>(total);
  }
  msg_frag_ = block;
  return 0;
}

ssize_t Orvo_Svc_Handler::refill() {
  auto read_peer = [this](char* to, size_t n) -> ssize_t {
    return feed_ != nullptr ? feed_->Read(to, n) : peer().recv(to, n);
  };
  if (msg_frag_ != nullptr) {
    // take_frame has emptied the buffer into the frame block; a large rest
    // goes straight into the block, never past the frame's end.
    const size_t total = MSG_HEADER_LENGTH + static_cast<size_t>(frame_header(msg_frag_)->nBodyLen_);
    const size_t missing = total - msg_frag_->length();
    if (missing >= kInBufSize) {
      if (!grow_frame_block(msg_frag_, total, 1)) return -1;
      const size_t room = msg_frag_->space() < missing ? msg_frag_->space() : missing;
      ssize_t got = read_peer(msg_frag_->wr_ptr(), room);
      if (got > 0) msg_frag_->wr_ptr(static_cast<size_t>(got));
      return got;
    }
  }
  if (in_buf_ == nullptr) {
    in_buf_ = new (std::nothrow) char[kFirstInBufSize];
    if (in_buf_ == nullptr) {
      errno = ENOMEM;
      return -1;
    }
    in_cap_ = kFirstInBufSize;
    in_begin_ = in_end_ = 0;
    in_filled_ = false;
  } else if (in_cap_ < kInBufSize && (in_end_ > in_begin_ || msg_frag_ != nullptr || in_filled_)) {
    // A frame that did not come whole in one read, a large one, or a read
    // that filled the first buffer: the connection gets the full buffer
    // (one recv of up to 64 KiB) until it goes quiet.
    static_assert(kRxData == kInBufSize, "the large buffer");
    ZephRxBuffer* larger = RxTake();
    if (larger == nullptr) {
      errno = ENOMEM;
      return -1;
    }
    const size_t held = in_end_ - in_begin_;
    if (held > 0) std::memcpy(RxData(larger), in_buf_ + in_begin_, held);
    delete[] in_buf_;
    rx_buf_ = larger;
    rx_handed_ = 0;
    rx_slots_ = 0;
    in_buf_ = RxData(larger);
    in_cap_ = kInBufSize;
    in_begin_ = 0;
    in_end_ = held;
  }
  if (rx_buf_ != nullptr) {
    if (!rx_make_room()) return -1;
  } else if (in_begin_ == in_end_) {
    in_begin_ = in_end_ = 0;
  } else if (in_begin_ > 0) {
    std::memmove(in_buf_, in_buf_ + in_begin_, in_end_ - in_begin_);
    in_end_ -= in_begin_;
    in_begin_ = 0;
  }
  const size_t room = in_cap_ - in_end_;
  ssize_t got = read_peer(in_buf_ + in_end_, room);
  if (got > 0) in_end_ += static_cast<size_t>(got);
  in_filled_ = got > 0 && static_cast<size_t>(got) == room;
  in_last_got_ = got > 0 ? static_cast<size_t>(got) : 0;
  return got;
}

int Orvo_Svc_Handler::receive_frame(ACE_Message_Block*& frame) {
  frame = nullptr;
  for (;;) {
    const int taken = take_frame(frame);
    if (taken > 0) return taken;
    if (taken < 0) {
      const int error = errno;
      if (msg_frag_ != nullptr) msg_frag_->release();
      msg_frag_ = nullptr;
      in_begin_ = in_end_;  // the frames held in place stay before it
      errno = error;
      return -1;
    }
    // One recv per callback, and a few more while each fills the buffer (the
    // peer has more): each saves the reactor's wait and re-arm. Only one
    // with receive backpressure on: the queue's length is looked at after
    // the read, and at most one read goes past the limit.
    const bool extra = in_reads_ > 0;
    if (in_reads_ >= kMostReadsPerInput ||
        (extra && (!in_filled_ || ((rx_stall_on_ != nullptr || ZephComReceiveBackpressure()) &&
                                   !rx_to_end_)))) {
      errno = EWOULDBLOCK;
      return -1;
    }
    ++in_reads_;

    const size_t held = in_end_ - in_begin_;
    const bool header_phase = msg_frag_ == nullptr && held < static_cast<size_t>(MSG_HEADER_LENGTH);
    const int header_need = header_phase ? MSG_HEADER_LENGTH - static_cast<int>(held) : 0;

    const ssize_t got = refill();
    if (got > 0) continue;

    int error = errno;
    if (got < 0 && would_block(error)) error = EWOULDBLOCK;
    // A further read that finds nothing yet is no error.
    if (extra && got < 0 && error == EWOULDBLOCK) {
      errno = EWOULDBLOCK;
      return -1;
    }
    if (header_phase)
      ZephComRunLogf(180, "Recv error(%d) during header read, attempted to read %d.",
                     static_cast<int>(got), header_need);
    if (got == 0 || error != EWOULDBLOCK) {
      // Closed or failed for good: the partial frame is dropped.
      if (msg_frag_ != nullptr) msg_frag_->release();
      msg_frag_ = nullptr;
      in_begin_ = in_end_;  // the frames held in place stay before it
    }
    if (got == 0) return 0;
    errno = error;
    return -1;
  }
}

int Orvo_Svc_Handler::handle_input(ACE_HANDLE) {
  // Stalled (receive backpressure): nothing is read until the processor has
  // drained; the watcher suspends the handler meanwhile.
  if (rx_stalled_.load(std::memory_order_relaxed)) return 0;
  in_reads_ = 0;
  in_last_got_ = 0;
  rx_seen_processor_ = nullptr;
  int result = 0;
  // Counted once per callback, not per frame.
  uint64_t frames = 0, bytes = 0;
  for (;;) {
    ACE_Message_Block* frame = nullptr;
    const int got = receive_frame(frame);
    if (got == 0) {
      ZephComNoteEnd(counters_, ZEPH_END_PEER_CLOSED, 0);
      state(SVC_STATE_FAILED);
      ACE_ERROR((LM_ERROR, ACE_TEXT("***(%D) (%t) Peer has closed down unexpectedly for Orvo_Svc_Handler\n")));
      ZephComRunLog("Peer has closed down unexpectedly, Svc_handle:handle_input exit.", 0, 1);
      result = -1;
      break;
    }
    if (got < 0) {
      if (errno == EWOULDBLOCK) break;
      ZephComNoteEnd(counters_, ZEPH_END_READ_FAILED, errno);
      state(SVC_STATE_FAILED);
      ZephComRunLog("Peer has failed unexpectedly, Svc_handle:handle_input exit.", 0, 1);
      result = -1;
      break;
    }
    ++frames;
    bytes += static_cast<uint64_t>(got);
    if (dispatch_frame(frame) == -1) {
      result = -1;
      break;
    }
    // After an exit order the event loop ends; the rest of the burst stays unread.
    if (ZephComIsExit() != 0) break;
  }
  flush_handoff();
  // Acknowledged once the frames are in their processors' queues.
  if (acked_rx_ != nullptr && acked_rx_->pending() != 0 && result == 0) acked_after_input();
  if (rx_stall_on_ != nullptr) {
    // Every complete frame of this read was queued (at most one read past
    // the limit); the connection is read again once the queue holds half.
    if (result == 0 && ZephComIsExit() == 0 && !rx_to_end_) {
      rx_stalled_.store(true, std::memory_order_relaxed);
      ZephComRxStall(this, rx_stall_on_);
    }
    rx_stall_on_ = nullptr;
  }
  if (frames != 0) {
    counters_.frames_in.fetch_add(frames, std::memory_order_relaxed);
    counters_.bytes_in.fetch_add(bytes, std::memory_order_relaxed);
    counters_.last_frame_in_ms.store(ZephComCoarseNowMs(), std::memory_order_relaxed);
  }
  if (result == -1) {
    if (msg_frag_ != nullptr) msg_frag_->release();
    msg_frag_ = nullptr;
    in_begin_ = in_end_;  // the frames held in place stay before it
  } else if (rx_buf_ != nullptr && in_last_got_ <= kQuietRead && in_begin_ == in_end_ &&
             msg_frag_ == nullptr && in_reads_ > 0) {
    // Gone quiet: the large buffer goes back (the frames delivered from it
    // keep it until they are released); the next read takes the first
    // buffer again.
    free_input_buffer();
  }
  return result;
}

// ---------------------------------------------------------------- dispatching

int Orvo_Svc_Handler::dispatch_frame(ACE_Message_Block* frame) {
  if (frame == nullptr) return 0;
  if (frame->rd_ptr() == nullptr) {
    frame->release();
    return 0;
  }
  Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
  const Msg_Header& seen = *frame_header(frame);
  if (ZephComFrameLogEnabled()) zeph_frame_log::LogHeader(seen);
  if (zeph_acked::On() && acked_screen(frame)) return 0;
  // Read before the frame is handed on.
  const int cmd_code = seen.nCmdCode_;
  const int priority = seen.nPriority_;

  if (seen.nMsgType_ == MSG_TYPE_ACK || seen.nMsgType_ == MSG_TYPE_SHAKE_HAND ||
      seen.nMsgType_ == MSG_TYPE_REGISTER || cmd_code == CMD_EXIT || cmd_code == CMD_ADD_SERVER ||
      cmd_code == CMD_DEL_SERVER) {
    // Any frame but a processor's own goes after the frames held for a processor.
    if (rx_head_ != nullptr) flush_handoff();
    // A copy: the frame may be handed on before the header is used for the last time.
    const Msg_Header header = seen;

    if (header.nMsgType_ == MSG_TYPE_ACK) {
      // The two ACE debug lines only for a heartbeat's answer: ACE's logging
      // costs an answer to a request three system calls on its way to the waiter.
      if (header.nCmdCode_ == CMD_SHAKE_HAND) {
        if (ZephComDropLineDue(ZEPH_LINE_SHAKE_HAND, this, 1, 0, 0)) {
          ACE_DEBUG((LM_DEBUG, ACE_TEXT("***(%D) Get a acknowledge message.\n")));
          ACE_DEBUG((LM_DEBUG, ACE_TEXT("***(%D) It is a shakehand ack message.\n")));
        }
        counters_.last_heartbeat_ack_ms.store(ZephComCoarseNowMs(), std::memory_order_relaxed);
        frame->release();
        return 0;
      }
      mgr->process_ack_msg(header, frame, this);  // takes the frame over
      return 0;
    }

    if (header.nMsgType_ == MSG_TYPE_SHAKE_HAND) {
      answer_shake_hand(header);
      frame->release();
      if (ZephComDropLineDue(ZEPH_LINE_SHAKE_HAND, this, 0, 0, 0))
        ACE_DEBUG((LM_DEBUG, ACE_TEXT("***(%D) Get a shake hand message.\n")));
      return 0;
    }

    if (header.nMsgType_ == MSG_TYPE_REGISTER) {
      frame->release();
      if (!accepted_side_) {
        // An outbound connection is keyed by its trap receiver; re-keying it
        // would leave a second table entry behind when the receiver goes away.
        if (ZephComDropLineDue(ZEPH_LINE_OUTBOUND_REGISTER, this, 0, 0, 0))
          ZephComRunLog("Get a register message on an outbound connection, dropped.", 0, 1);
        return 0;
      }
      int result = -1;
      if (!registered_) {
        const ConnectionID before = conn_id_;
        conn_id_.iLocalProcID = mgr->get_local_proc_id();
        conn_id_.iRemoteProcID = header.nSendProcID_;
        conn_id_.iTrapReceiverID = header.nTrapRecvID_;
        conn_id_.bRegConnOK = 1;
        // The answer to an offer goes out ahead of every frame to the key.
        const bool acked = zeph_acked::On() && header.nSendIP_ != 0 &&
                           queue_acked_control(zeph_acked::ACKED_ACCEPT, header.nMsgID_,
                                               zeph_acked::Session()) == 0;
        result = mgr->AddConnectionCheck(conn_id_, this);
        if (result == 0 && acked)
          acked_start(static_cast<uint32_t>(header.nSendIP_));
        else if (result == 0 && zeph_acked::On())
          acked_without(header.nSendIP_ != 0 ? "its answer could not be queued" : "the peer did not offer it");
        // A refused registration leaves the connection as it was, so that its
        // close does not speak for the connection that holds the key.
        if (result == 0)
          registered_ = true;
        else
          conn_id_ = before;
      }
      if (result == 0) {
        ACE_DEBUG((LM_DEBUG, ACE_TEXT("***(%D) Get a register message. Register connection success.\n")));
        ZephComRunLog("Get a register message. Register connection success.", 0, 1);
        ZephComConnEnds ends;
        ZephComConnEndsText(local_addr_, remote_addr_,
                            "Orvo_Svc_Handler::dispatch_frame 1 can't obtain peer's address", ends);
        ZephComRunLogf(512,
                       "!!!Orvo_Svc_Handler::dispatch_frame: address:0x%lx::The ConnectionInfo(Source--Dest)::%s--%s\n",
                       ZEPH_PTR(this), ends.local, ends.remote);
        conn_state_inform(SVC_CONN_SUCCESS);
      } else {
        ACE_DEBUG((LM_DEBUG, ACE_TEXT("***(%D) Get a exist register message. Register connection fail.\n")));
        ZephComRunLog("Get a exist register message. Register connection fail.", 0, 1);
      }
      return result;
    }

    if (header.nCmdCode_ == CMD_EXIT) {
      ZephComSetExitFlag();
      frame->release();
      ACE_DEBUG((LM_DEBUG, ACE_TEXT("***(%D) Get a exit message.\n")));
      return 0;
    }

    if (header.nCmdCode_ == CMD_ADD_SERVER || header.nCmdCode_ == CMD_DEL_SERVER) {
      if (ZephComDropLineDue(ZEPH_LINE_SERVER_NOTICE, this, header.nCmdCode_, 0, 0)) {
        if (header.nCmdCode_ == CMD_ADD_SERVER)
          ACE_DEBUG((LM_DEBUG, ACE_TEXT("***(%D) Get a add server message.\n")));
        else
          ACE_DEBUG((LM_DEBUG, ACE_TEXT("***(%D) Get a del server message.\n")));
      }
      const int result = handle_special(frame);
      frame->release();
      return result;
    }
  }

  // The registry once per command code and input callback.
  Com_Message_Processor* processor = rx_seen_processor_;
  if (processor == nullptr || rx_seen_cmd_ != cmd_code) {
    processor = mgr->find_msg_processor(cmd_code);
    rx_seen_cmd_ = cmd_code;
    rx_seen_processor_ = processor;
  }
  if (processor == nullptr) {
    if (ZephComDropLineDue(ZEPH_LINE_NO_PROCESSOR, this, cmd_code, 0, 0)) {
      ACE_DEBUG((LM_DEBUG, ACE_TEXT("***(%D) No processor to handle this message.\n")));
      ZephComRunLog("No processor to handle this message.", 0, 1);
      ZephComRunLogf(128, "error cmdcode=%d", cmd_code);
    }
    ZephComCount(g_zephCounters.no_processor);
    frame->release();
    return 0;
  }

  // The queue is full (ZephComFlowFull) by what a check of the throttle
  // reads, every 1000th frame, or by its bytes, which are known for every
  // frame; the frames held for it count as queued. Nothing waits for room:
  // with receive backpressure the frame is kept and the connection stops
  // reading once this read is dispatched; without, the frame is dropped at
  // once and counted, with the line of its case.
  size_t count = 0;
  const bool held_here = processor == rx_to_;
  const size_t held = held_here ? rx_count_ : 0;
  const size_t held_bytes = held_here ? rx_bytes_ : 0;
  if (!ZephComThrottlePass(processor->dispatch_counter(), processor->queue_full(),
                           processor->msg_queue(), count, held, held_bytes)) {
    // A frame of acknowledged delivery is never dropped once numbered:
    // the connection waits for the processor instead.
    if (!ZephComReceiveBackpressure() && !acked_on()) {
      ZephComDropProcessorFull(processor, this, cmd_code, count);
      frame->release();
      return 0;
    }
    rx_stall_on_ = processor;
  } else if (ZephComFlowFull(0, processor_queue_bytes(processor) + held_bytes)) {
    if (!ZephComReceiveBackpressure() && !acked_on()) {
      ZephComDropProcessorBytes(processor, this, cmd_code);
      frame->release();
      return 0;
    }
    rx_stall_on_ = processor;
  }

  if (priority == MSG_PRIORITY_HIGH) {
    // At the head, ahead of the frames held as well (they go to the tail).
    flush_handoff();
    ACE_Time_Value now = ZephOs::Now();  // a host's own queue is not waited for either
    const uint32_t seq = static_cast<uint32_t>(frame_header(frame)->nSendIP_);
    if (processor->msg_queue()->enqueue_head(frame, &now) == -1) {
      ZephComDropProcessorBytes(processor, this, cmd_code);
      frame->release();
    } else if (acked_on()) {
      acked_queued(processor, seq);
    }
    return 0;
  }

  if (processor != rx_to_) flush_handoff();
  rx_to_ = processor;
  frame->next(nullptr);
  if (rx_tail_ != nullptr)
    rx_tail_->next(frame);
  else
    rx_head_ = frame;
  rx_tail_ = frame;
  rx_bytes_ += frame->total_size();
  if (++rx_count_ >= kMaxHandoff) flush_handoff();
  return 0;
}

void Orvo_Svc_Handler::answer_shake_hand(const Msg_Header& request) {
  // The answer send_ack_msg makes, on the connection the heartbeat came by
  // and never waiting for room (this is the event loop): a full send queue
  // drops it, as the throttle or the byte limit says.
  if (queue_flag() == 0) return;
  Msg_Header answer(1, request.nRecvProcID_, request.nSendProcID_, 0, request.nPriority_,
                    request.nCmdCode_, MSG_TYPE_ACK, request.nMsgID_, request.nTrapRecvID_, 0);
  answer.encode();
  const char zero = 0;
  ACE_Time_Value now = ZephOs::Now();
  zeph_send::Destination to{this, conn_id_.iRemoteProcID, conn_id_.iTrapReceiverID};
  // A refusal is counted by its cause on the connection.
  zeph_send::QueueFrame(to, answer, &zero, 1, request.nPriority_, request.nCmdCode_, nullptr, 0, &now);
}

size_t Orvo_Svc_Handler::processor_queue_bytes(Com_Message_Processor* processor) {
  // The processor's own queue publishes its bytes; a host's queue is asked
  // by the throttle's checks only.
  if (processor != rx_bytes_of_) {
    rx_bytes_of_ = processor;
    rx_bytes_queue_ = dynamic_cast<Zeph_Processor_Queue*>(processor->msg_queue());
  }
  return rx_bytes_queue_ != nullptr ? rx_bytes_queue_->queued_bytes() : 0;
}

void Orvo_Svc_Handler::flush_handoff() {
  if (rx_head_ == nullptr) return;
  Com_Message_Processor* processor = rx_to_;
  ACE_Message_Block* head = rx_head_;
  // Read before the chain is handed on.
  const uint32_t last_seq = acked_on() ? static_cast<uint32_t>(frame_header(rx_tail_)->nSendIP_) : 0;
  rx_to_ = nullptr;
  rx_head_ = rx_tail_ = nullptr;
  rx_count_ = 0;
  rx_bytes_ = 0;

  auto* queue = dynamic_cast<Zeph_Processor_Queue*>(processor->msg_queue());
  if (queue != nullptr && queue->enqueue_chain(head) != -1) {
    head = nullptr;
    if (last_seq != 0) acked_queued(processor, last_seq);
  } else {
    // A queue of the host's own (never waited for), or a refused chain: one
    // frame at a time, each refusal counted and with its line, as the
    // frames came.
    ACE_Time_Value now = ZephOs::Now();
    while (head != nullptr) {
      ACE_Message_Block* frame = head;
      head = frame->next();
      frame->next(nullptr);
      if (queue != nullptr || processor->msg_queue()->enqueue_tail(frame, &now) == -1) {
        ZephComDropProcessorBytes(processor, this, frame_header(frame)->nCmdCode_);
        frame->release();
      }
    }
    if (last_seq != 0) acked_queued(processor, last_seq);
  }
  if ((ZephComReceiveBackpressure() || acked_on()) &&
      ZephComFlowFull(processor->msg_queue()->message_count(),
                      queue != nullptr ? queue->queued_bytes() : processor->msg_queue()->message_bytes()))
    rx_stall_on_ = processor;
}

void Orvo_Svc_Handler::rx_read_to_end() {
  rx_to_end_ = true;
  rx_resume();
}

void Orvo_Svc_Handler::rx_resume() {
  if (!rx_stalled_.exchange(false, std::memory_order_relaxed)) return;
  ACE_Reactor* r = reactor();
  if (r != nullptr && get_handle() != ACE_INVALID_HANDLE) r->resume_handler(this);
}
