// Shared by the frame reader's fuzz targets (frame_reader through the
// reader's seam, frame_socket through a socket pair): the manager and the
// processors an accepted connection dispatches to, and how byte 0 of an
// input cuts the rest into the pieces in which it arrives.
#ifndef ZEPHCOM_FUZZ_FRAME_INPUT_H
#define ZEPHCOM_FUZZ_FRAME_INPUT_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <ace/Log_Msg.h>

#include "zeph_com_message_processor.h"
#include "zeph_com_mgr.h"

namespace zf {

// The processors are never opened (nothing drains them) and never destroyed
// (a processor's destructor sets the exit flag); Flush empties them.
class FrameTargetSetup {
 public:
  static FrameTargetSetup& Get() {
    static FrameTargetSetup setup;
    return setup;
  }
  void Flush() {
    for (Com_Message_Processor* p : processors_) p->msg_queue()->flush();
  }

 private:
  FrameTargetSetup() {
    ::setenv("ZEPHCOM_FRAME_LOG", "0", 0);
    // Acknowledged delivery's frames (offer, acceptance, numbered frames,
    // acknowledgements) are screened on every frame.
    ::setenv("ZEPHCOM_ACKED_DELIVERY", "1", 0);
    ACE_LOG_MSG->priority_mask(0, ACE_Log_Msg::PROCESS);  // no per-frame debug lines
    Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
    mgr->InitEnv(10000);
    for (size_t i = 0; i < kCount; ++i) {
      Com_Message_Processor* p = new Com_Message_Processor(mgr->get_thread_mgr());
      p->msg_queue()->high_water_mark(1u << 30);
      p->msg_queue()->low_water_mark(1u << 30);
      mgr->register_msg_processor(kCodes[i], p);
      processors_[i] = p;
    }
  }
  static constexpr size_t kCount = 4;
  static constexpr int kCodes[kCount] = {CMD_CONN_FAIL, CMD_CONN_SUCCESS, CMD_TEST_ECHO, 100};
  Com_Message_Processor* processors_[kCount] = {};
};

// Size of the pieces in which the rest (bytes after byte 0) arrives: all at
// once, one byte at a time, 35 bytes (just short of a header) or a size
// taken from mode; at least minimum, and never more than kMostPieces, so that
// a long input split byte by byte does not cost one callback per byte.
const size_t kMostPieces = 128;

inline size_t PieceSize(uint8_t mode, size_t rest, size_t minimum = 1) {
  size_t piece;
  switch (mode % 4) {
    case 0: piece = rest; break;
    case 1: piece = 1; break;
    case 2: piece = 35; break;
    default: piece = static_cast<size_t>(mode / 4) + 1; break;
  }
  const size_t fewest = (rest + kMostPieces - 1) / kMostPieces;
  if (piece < fewest) piece = fewest;
  if (piece < minimum) piece = minimum;
  return piece > 0 ? piece : 1;
}

}  // namespace zf

#endif
