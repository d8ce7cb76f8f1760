// The send queue of a connection handler, and the socket as its send thread
// sees it.
//
// The queue is ACE's message queue plus the "link": the descriptor of the
// current connection, its generation (one more for every connection the
// handler opens) and the first frame that connection must carry (the
// registration of an outbound connection). All of it is guarded by the
// queue's own lock, so the send thread waits in one place for frames, for a
// connection and for the end.
//
// Descriptor ownership: the event loop publishes a connection (link_up) and
// takes it back on a loss (link_down). The send thread holds the descriptor
// from take() until release(); a descriptor taken back while the send thread
// holds it is closed by the send thread when it lets go, otherwise by
// link_down at once. So a descriptor number never passes to a new socket
// while a write through it may still be under way, and a batch taken for one
// generation is never written to the socket of another.
#ifndef ZEPH_COM_SEND_QUEUE_H
#define ZEPH_COM_SEND_QUEUE_H

#include <cstddef>

#include <ace/Message_Queue.h>
#include <ace/Synch.h>
#include <ace/Synch_Traits.h>

class Zeph_Send_Queue : public ACE_Message_Queue<ACE_MT_SYNCH> {
 public:
  // What the send thread writes one batch to.
  struct Link {
    ACE_HANDLE fd = ACE_INVALID_HANDLE;
    unsigned long generation = 0;
    ACE_Message_Block* first = nullptr;  // to be written ahead of the batch, or null
  };

  explicit Zeph_Send_Queue(size_t water_mark);
  ~Zeph_Send_Queue() override;

  // ---- event loop side ----
  // A new connection on fd; first (may be null) goes out ahead of every frame
  // still queued. The generation of the new connection.
  unsigned long link_up(ACE_HANDLE fd, ACE_Message_Block* first);
  // The connection on fd has ended (the caller has shut it down and removed
  // it from the reactor). Closes fd unless the send thread holds it, which
  // then closes it itself. A first frame not yet taken is released.
  void link_down(ACE_HANDLE fd);
  // The generation of the current connection, 0 while there is none.
  unsigned long current_generation();
  // True until the first link_up.
  bool never_linked();

  // ---- send thread side ----
  // Waits until a connection is up that has not failed a write and a frame
  // (or its first frame) is waiting, then takes the first frame and up to
  // max - 1 further ones (stopping once max_bytes are taken) together with
  // the link. Returns the count taken (0 when only link.first is to be
  // written), or -1 with errno ESHUTDOWN once the queue is deactivated.
  int take(ACE_Message_Block** out, int max, size_t max_bytes, Link& link);
  // The send thread is done with link.fd.
  void release(const Link& link);
  // A write on generation failed: the send thread takes no more frames for
  // it, and waits for the next connection.
  void write_failed(unsigned long generation);
  // Puts count frames back at the head, in their order. False (nothing put
  // back) once the queue is deactivated.
  bool put_back(ACE_Message_Block** blocks, int count);
  // No frame waits in the queue and the send thread holds no batch: every
  // frame queued so far has been written or dropped (any thread).
  bool drained();

 private:
  ACE_HANDLE link_fd_ = ACE_INVALID_HANDLE;    // current connection; invalid while down
  unsigned long generation_ = 0;               // of the current (or last) connection
  unsigned long failed_generation_ = 0;        // a write failed on this generation
  ACE_Message_Block* first_ = nullptr;         // first frame of the current connection
  ACE_HANDLE held_fd_ = ACE_INVALID_HANDLE;    // descriptor the send thread is writing to
  ACE_HANDLE retired_fd_ = ACE_INVALID_HANDLE; // taken back while held: closed on release
};

#endif
