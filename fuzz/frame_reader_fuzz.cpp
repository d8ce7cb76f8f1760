// Fuzz target for the frame reader and dispatcher: the input's bytes reach an
// accepted connection's handler through the reader's seam (ZephComFrameFeed,
// bytes in place of the socket), and the same reading and dispatching code a
// socket feeds (handle_input, receive_frame, take_frame, dispatch_frame)
// reads and dispatches them: registration, heartbeats, acknowledgements,
// add/del-server notices, processor frames. frame_socket covers the reads
// from a real socket.
//
// Input: byte 0 chooses the pieces in which the rest arrives (all at once,
// one byte at a time, or pieces of a size taken from that byte; at most 128
// pieces), one input callback per piece, so that frames arrive split at every
// position. After
// the last piece the peer closes, and the handler reads until it gives up
// the connection, which it then closes the way the reactor would.
//
// The same input goes to an outbound connection that offered acknowledged
// delivery, which an acceptance in it answers.
//
// The handler is never opened (no reactor, no send thread): frames it would
// answer are refused by its closed send queue, and the processors are never
// started either; their queues are emptied after every input.
#include <cstdint>
#include <cstdlib>

#include "frame_input.h"
#include "zeph_com_acceptor_svc_handler.h"
#include "zeph_com_frame_feed.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zf::FrameTargetSetup::Get();
  return 0;
}

namespace {

// Feeds the input to handler in the pieces byte 0 chooses, then closes.
void FeedAll(Orvo_Svc_Handler& handler, const uint8_t* data, size_t size) {
  ZephComFrameFeed feed;
  const size_t piece = zf::PieceSize(data[0], size - 1);
  size_t offset = 1;
  int result = 0;
  while (offset < size && result == 0) {
    const size_t want = size - offset < piece ? size - offset : piece;
    feed.data = reinterpret_cast<const char*>(data + offset);
    feed.left = want;
    // One callback per read, as the reactor calls again while bytes wait.
    while (feed.left > 0 && result == 0) result = ZephComFrameFeed::Input(handler, feed);
    offset += want - feed.left;
  }
  feed.closed = true;
  // Every call dispatches a frame or ends the connection; a frame has at
  // least 36 bytes, so this ends well within the bound.
  for (size_t calls = 0; result == 0 && calls < size + 16; ++calls) result = ZephComFrameFeed::Input(handler, feed);
  if (result == 0) std::abort();  // the reader must notice the closed peer
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zf::FrameTargetSetup& setup = zf::FrameTargetSetup::Get();
  if (size == 0) return 0;
  Orvo_Acceptor_Svc_Handler* handler = new Orvo_Acceptor_Svc_Handler;
  FeedAll(*handler, data, size);
  static_cast<ACE_Event_Handler*>(handler)->handle_close(ACE_INVALID_HANDLE, ACE_Event_Handler::READ_MASK);
  setup.Flush();

  // The same bytes from a trap receiver, to an outbound connection whose
  // registration offered acknowledged delivery: an acceptance in the input
  // makes it take numbered frames and acknowledge them.
  ConnectionID id{};
  id.iLocalProcID = 10000;
  id.iRemoteProcID = TRAP_RECEIVER_PROC_ID;
  id.iTrapReceiverID = 4;
  Orvo_Svc_Handler* outbound = new Orvo_Svc_Handler(7300, "127.0.0.1", 0, id);
  ZephComFrameFeed::Offer(*outbound);
  FeedAll(*outbound, data, size);
  delete outbound;
  setup.Flush();
  return 0;
}
