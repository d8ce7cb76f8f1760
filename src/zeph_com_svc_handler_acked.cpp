// Orvo_Svc_Handler, acknowledged delivery's receiving side (the frames of the
// mode are described in zeph_com_acked.h): the offer of an outbound
// connection, the answer of an accepted one, dropping frames already taken
// and acknowledging the ones taken. Event loop only, but acked_offer (the
// connecting thread, before the connection is read).
#include <string>

#include "zeph_com_acked.h"
#include "zeph_com_acked_receive.h"
#include "zeph_com_acked_send.h"
#include "zeph_com_mgr_send_block.h"
#include "zeph_com_send_queue.h"
#include "zeph_com_log.h"
#include "zeph_com_message_processor.h"
#include "zeph_com_mgr.h"
#include "zeph_com_mgr_send_path.h"
#include "zeph_com_svc_handler.h"
#include "ostime/zeph_os_time.h"

uint32_t Orvo_Svc_Handler::acked_offer() {
  acked_undecided_ = zeph_acked::On();
  if (acked_tx_ != nullptr && send_queue_ != nullptr) {
    // What the last connection wrote and the receiver did not acknowledge
    // goes out first on this one, right after the registration, ahead of
    // the frames a failed write put back and of everything queued since.
    std::vector<ACE_Message_Block*> again = acked_tx_->take_all();
    uint64_t frames = 0;
    for (ACE_Message_Block* b : again) frames += zeph_send::FramesIn(b);
    acked_resent_last_ = frames;
    if (!again.empty()) {
      if (send_queue_->put_back(again.data(), static_cast<int>(again.size()))) {
        counters_.acked_resent.fetch_add(frames, std::memory_order_relaxed);
      } else {
        counters_.drop_conn_lost.fetch_add(frames, std::memory_order_relaxed);
        for (ACE_Message_Block* b : again) b->release();
      }
    }
  }
  return acked_undecided_ ? zeph_acked::Session() : 0;
}

size_t Orvo_Svc_Handler::acked_awaiting_frames() const {
  return acked_tx_ != nullptr ? acked_tx_->awaiting_frames() : 0;
}

size_t Orvo_Svc_Handler::acked_awaiting_bytes() const {
  return acked_tx_ != nullptr ? acked_tx_->awaiting_bytes() : 0;
}

bool Orvo_Svc_Handler::acked_on() const { return acked_rx_ != nullptr && acked_rx_->on(); }

void Orvo_Svc_Handler::acked_start(uint32_t peer_session) {
  const std::string key = ZephComConnectionKey(conn_id_);
  if (acked_rx_ == nullptr) acked_rx_ = new zeph_acked::Receiver;
  acked_rx_->start(zeph_acked::StreamFor(key, peer_session));
  acked_undecided_ = false;
  acked_gap_logged_ = false;
  counters_.acked.store(1, std::memory_order_relaxed);
  if (acked_tx_ != nullptr) {
    // A receiver with a new session was started again: what was sent again
    // may have been taken by the one before it.
    if (acked_peer_session_ != 0 && acked_peer_session_ != peer_session)
      counters_.acked_redelivered.fetch_add(acked_resent_last_, std::memory_order_relaxed);
    acked_peer_session_ = peer_session;
    acked_tx_->numbering(true);
  }
  ZephComRunLogf(256, "Connection %s runs acknowledged delivery (peer session %08x).", key.c_str(),
                 peer_session);
}

void Orvo_Svc_Handler::acked_without(const char* why) {
  acked_undecided_ = false;
  counters_.acked.store(0, std::memory_order_relaxed);
  if (acked_tx_ != nullptr) {
    // Nobody will acknowledge what this connection wrote.
    acked_tx_->numbering(false);
    acked_tx_->drop_all();
  }
  ZephComRunLogf(256, "Connection %s runs without acknowledged delivery: %s.",
                 ZephComConnectionKey(conn_id_).c_str(), why);
}

bool Orvo_Svc_Handler::acked_screen(ACE_Message_Block* frame) {
  const Msg_Header& h = *reinterpret_cast<const Msg_Header*>(frame->rd_ptr());
  const char* body = frame->rd_ptr() + MSG_HEADER_LENGTH;
  const char kind = zeph_acked::ControlKind(h, body);
  if (kind == zeph_acked::ACKED_ACCEPT) {
    // Only the answer to this connection's own offer counts.
    if (!accepted_side_ && acked_undecided_) acked_start(static_cast<uint32_t>(h.nSendIP_));
    frame->release();
    return true;
  }
  if (kind == zeph_acked::ACKED_ACK) {
    if (acked_rx_ != nullptr || counters_.acked.load(std::memory_order_relaxed) != 0) {
      counters_.acked_acks_in.fetch_add(1, std::memory_order_relaxed);
      counters_.acked_last_ack_in.store(static_cast<uint32_t>(h.nSendIP_), std::memory_order_relaxed);
      if (acked_tx_ != nullptr) acked_tx_->acknowledged(static_cast<uint32_t>(h.nSendIP_));
    }
    frame->release();
    return true;
  }
  if (acked_undecided_) {
    // A receiver with the mode answers the offer before it sends anything
    // else (heartbeats and their answers included): this one ignored it.
    acked_without("the receiver did not answer the offer");
  }
  if (acked_rx_ == nullptr || !acked_rx_->on() || !zeph_acked::Sequenced(h) || h.nSendIP_ == 0)
    return false;
  const zeph_acked::Receiver::Verdict verdict =
      acked_rx_->take(static_cast<uint32_t>(h.nSendIP_), zeph_acked::NowMs());
  if (verdict == zeph_acked::Receiver::DUPLICATE) {
    counters_.acked_duplicates.fetch_add(1, std::memory_order_relaxed);
    frame->release();
    return true;
  }
  if (verdict == zeph_acked::Receiver::GAP) {
    counters_.acked_gaps.fetch_add(1, std::memory_order_relaxed);
    if (!acked_gap_logged_) {
      acked_gap_logged_ = true;
      ZephComRunLogf(256, "!!!Connection %s: frame %u came after a gap in its sequence.",
                     ZephComConnectionKey(conn_id_).c_str(), static_cast<uint32_t>(h.nSendIP_));
    }
  }
  return false;
}

void Orvo_Svc_Handler::acked_queued(Com_Message_Processor* processor, uint32_t seq) {
  // The queue's count first: a worker counts frames as served before they
  // leave the count, so the sum read in this order never falls short.
  const uint64_t queued = processor->msg_queue()->message_count();
  const uint64_t served = processor->counters().processed.load(std::memory_order_relaxed);
  acked_rx_->queued(seq, processor, queued + served);
}

void Orvo_Svc_Handler::acked_after_input() { acked_flush(zeph_acked::NowMs()); }

void Orvo_Svc_Handler::acked_flush(int64_t now_ms) {
  if (acked_rx_ == nullptr || acked_rx_->pending() == 0) return;
  const bool due = acked_rx_->due(now_ms);
  if (due) acked_send_ack(now_ms);
  if (acked_rx_->pending() == 0) return;
  // Not due yet, or frames are still in their processors' queues: looked
  // at again when due (or after the delay).
  zeph_acked::WatchAck(this, due ? now_ms + zeph_acked::Receiver::DelayMs() : acked_rx_->due_at());
}

bool Orvo_Svc_Handler::acked_send_ack(int64_t now_ms) {
  if (get_handle() == ACE_INVALID_HANDLE) return false;
  const uint32_t upto = acked_rx_->ackable();
  if (upto == 0) return false;
  if (queue_acked_control(zeph_acked::ACKED_ACK, 0, upto) == 0) {
    acked_rx_->acknowledged(upto, now_ms);
    counters_.acked_acks_out.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  return false;
}

void Orvo_Svc_Handler::acked_end() {
  if (acked_rx_ != nullptr) acked_rx_->stop();
  acked_undecided_ = false;
  zeph_acked::ForgetAck(this);
}

int Orvo_Svc_Handler::queue_acked_control(char kind, int msgId, uint32_t value) {
  Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
  Msg_Header header(1, mgr->get_local_proc_id(), conn_id_.iRemoteProcID, 0, MSG_PRIORITY_HIGH,
                    CMD_SHAKE_HAND, MSG_TYPE_ACK, msgId, conn_id_.iTrapReceiverID,
                    static_cast<int>(value));
  header.encode();
  // The event loop never waits: a queue without room refuses at once.
  ACE_Time_Value now = ZephOs::Now();
  zeph_send::Destination to{this, conn_id_.iRemoteProcID, conn_id_.iTrapReceiverID};
  return zeph_send::QueueFrame(to, header, &kind, 1, MSG_PRIORITY_HIGH, CMD_SHAKE_HAND, nullptr, 0,
                               &now) == zeph_send::QUEUED
             ? 0
             : -1;
}
