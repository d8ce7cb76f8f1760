/*
 * Stamps sequence numbers into outgoing frames in place and holds written blocks until a
 * cumulative acknowledgement covers them. A block passes through number before its write and keep
 * after it; acknowledged then pops it from the front of the run, or take_all hands it back for
 * another write. Since the numbers sit in the wire bytes themselves, a block written again carries
 * the same ones.
 */
#include "zeph_com_acked_send.h"

#include <arpa/inet.h>

#include <cstring>

#include "zeph_com_acked.h"
#include "zeph_com_mgr_send_block.h"

namespace zeph_acked {

namespace {

const size_t kTypeAt = 20;  // nMsgType_ in the wire header
const size_t kSeqAt = 32;   // nSendIP_

uint32_t WireField(const char* frame, size_t at) {
  // Copied out bytewise because a frame inside a pack may start at an unaligned address.
  uint32_t v;
  std::memcpy(&v, frame + at, sizeof v);
  return ntohl(v);
}

bool NumberedKind(const char* frame) {
  const int type = static_cast<int>(WireField(frame, kTypeAt));
  return type != MSG_TYPE_ACK && type != MSG_TYPE_SHAKE_HAND && type != MSG_TYPE_REGISTER;
}

// Calls f(frame) for every frame the block holds, from its first.
template <typename F>
void ForEachFrame(ACE_Message_Block* block, F f) {
  if (!zeph_send::IsPack(block)) {
    if (block->wr_ptr() - block->base() >= static_cast<long>(MSG_HEADER_LENGTH)) f(block->base());
    return;
  }
  const char* end = block->wr_ptr();
  for (char* at = zeph_send::PackData(block); at + MSG_HEADER_LENGTH <= end;) {
    f(at);
    at += zeph_send::FrameSizeAt(at);
  }
}

}  // namespace

Sender::~Sender() { drop_all(); }

void Sender::number(ACE_Message_Block* block) {
  if (!numbering()) return;
  uint32_t last = last_.load(std::memory_order_relaxed);
  ForEachFrame(block, [&](char* frame) {
    // A nonzero field was numbered on an earlier write; renumbering it would stop the receiver
    // from recognising a duplicate.
    if (!NumberedKind(frame) || WireField(frame, kSeqAt) != 0) return;
    last = Next(last);
    const uint32_t wire = htonl(last);
    std::memcpy(frame + kSeqAt, &wire, sizeof wire);
  });
  last_.store(last, std::memory_order_relaxed);
}

void Sender::keep(ACE_Message_Block* block) {
  Kept k{block, 0, 0, static_cast<size_t>(block->wr_ptr() - block->base())};
  ForEachFrame(block, [&](char* frame) {
    const uint32_t seq = WireField(frame, kSeqAt);
    if (!NumberedKind(frame) || seq == 0) return;
    k.last = seq;
    ++k.frames;
  });
  if (k.frames == 0) {
    block->release();
    return;
  }
  std::unique_lock<std::mutex> hold(lock_);
  // Check and push share one hold of the lock, so an acknowledgement is either seen here or finds
  // the block in kept_.
  if (acked_any_ && !After(k.last, acked_)) {
    hold.unlock();
    block->release();
    return;
  }
  kept_.push_back(k);
  frames_.fetch_add(k.frames, std::memory_order_relaxed);
  bytes_.fetch_add(k.bytes, std::memory_order_relaxed);
}

void Sender::acknowledged(uint32_t upto) {
  std::vector<ACE_Message_Block*> done;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!acked_any_ || After(upto, acked_)) {
      acked_ = upto;
      acked_any_ = true;
    }
    // Blocks go only whole: one holding 5 to 7 stays at upto 6 and goes at 7.
    while (!kept_.empty() && !After(kept_.front().last, upto)) {
      const Kept& k = kept_.front();
      frames_.fetch_sub(k.frames, std::memory_order_relaxed);
      bytes_.fetch_sub(k.bytes, std::memory_order_relaxed);
      done.push_back(k.block);
      kept_.pop_front();
    }
  }
  for (ACE_Message_Block* b : done) b->release();
}

std::vector<ACE_Message_Block*> Sender::take_all() {
  std::vector<ACE_Message_Block*> out;
  std::lock_guard<std::mutex> hold(lock_);
  for (const Kept& k : kept_) {
    ACE_Message_Block* b = k.block;
    if (zeph_send::IsPack(b)) {
      b->rd_ptr(zeph_send::PackData(b));
      uint32_t frames = 0;
      ForEachFrame(b, [&](char*) { ++frames; });
      // Recounted to match the rewound read pointer; unlike Kept::frames, this includes unnumbered
      // frames.
      zeph_send::PackFrames(b) = frames;
    } else {
      b->rd_ptr(b->base());
    }
    out.push_back(b);
  }
  kept_.clear();
  frames_.store(0, std::memory_order_relaxed);
  bytes_.store(0, std::memory_order_relaxed);
  return out;
}

void Sender::drop_all() {
  // take_all has let go of the lock before the first release runs.
  for (ACE_Message_Block* b : take_all()) b->release();
}

}  // namespace zeph_acked
