// The sending side of acknowledged delivery on an outbound connection: the
// writer numbers each frame it writes first (in nSendIP_, the key's stream
// carrying on across the handler's connections) and keeps every block it
// wrote whole until the receiver acknowledges its last frame; after a loss
// the kept blocks go back to the head of the send queue, in order, to be
// written first on the next connection, right after the registration.
//
// The kept blocks are one ordered run per connection key (the handler's),
// oldest first.
#ifndef ZEPH_COM_ACKED_SEND_H
#define ZEPH_COM_ACKED_SEND_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include <ace/Message_Block.h>

namespace zeph_acked {

class Sender {
 public:
  ~Sender();

  // Any thread: frames are numbered and kept from now on (false: no longer;
  // what is kept stays until taken or acknowledged).
  void numbering(bool on) { numbering_.store(on, std::memory_order_relaxed); }
  bool numbering() const { return numbering_.load(std::memory_order_relaxed); }

  // ---- the writer (holding the link) ----
  // Numbers the frames of block that carry no number yet (frames of a pack
  // from the one its read pointer is in); answers, heartbeats and
  // registrations are not numbered.
  void number(ACE_Message_Block* block);
  // block was written whole: kept (owned from now on) when it holds a
  // numbered frame the receiver has not acknowledged yet, else released.
  // The acknowledgement may come before the writer gets here (the writer
  // keeps a block after its write returned).
  void keep(ACE_Message_Block* block);

  // ---- the event loop ----
  // The receiver took every frame up to upto: the blocks whose last frame
  // is at or before it are released.
  void acknowledged(uint32_t upto);
  // Takes the kept blocks out, oldest first, each set to be written again
  // whole; the caller puts them back at the head of the send queue.
  std::vector<ACE_Message_Block*> take_all();
  // Releases what is kept (the receiver turned out to run without the mode).
  void drop_all();

  // Any thread, atomic.
  size_t awaiting_frames() const { return frames_.load(std::memory_order_relaxed); }
  size_t awaiting_bytes() const { return bytes_.load(std::memory_order_relaxed); }

  // The last number given (0: none yet).
  uint32_t last_numbered() const { return last_.load(std::memory_order_relaxed); }

 private:
  struct Kept {
    ACE_Message_Block* block;
    uint32_t last;    // number of its last numbered frame
    uint32_t frames;  // its numbered frames
    size_t bytes;
  };
  std::atomic<bool> numbering_{false};
  std::atomic<uint32_t> last_{0};  // written by the writer only
  std::mutex lock_;                // guards kept_ and acked_; a leaf
  std::deque<Kept> kept_;
  bool acked_any_ = false;
  uint32_t acked_ = 0;             // the highest number acknowledged
  std::atomic<size_t> frames_{0};
  std::atomic<size_t> bytes_{0};
};

}  // namespace zeph_acked

#endif
