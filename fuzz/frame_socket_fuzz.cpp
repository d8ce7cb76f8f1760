// Fuzz target for the frame reader and dispatcher on the real socket path:
// the input's bytes reach an accepted connection's handler through a socket
// pair, as a peer would send them, and the handler reads and dispatches them
// (registration, heartbeats, acknowledgements, add/del-server notices,
// processor frames). frame_reader runs the same code without a socket, many
// times faster; this target keeps the reads from a real socket covered.
//
// Input: byte 0 chooses how the rest is cut into writes (all at once, or
// pieces of a size taken from that byte, at least 7 bytes and at most 128
// pieces: one write per byte would cost two system calls per byte, and
// frame_reader covers that cut), so that frames arrive split at many
// positions; the rest is the byte stream. After the last
// write the peer end is closed and the handler reads until it gives up the
// connection, which it then closes the way the reactor would.
//
// The handler is never opened (no reactor, no send thread): frames it would
// answer are refused by its closed send queue, and the processors are never
// started either; their queues are emptied after every input.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "frame_input.h"
#include "zeph_com_acceptor_svc_handler.h"

namespace {

void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zf::FrameTargetSetup::Get();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zf::FrameTargetSetup& setup = zf::FrameTargetSetup::Get();
  if (size == 0) return 0;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  SetNonBlocking(fds[0]);
  SetNonBlocking(fds[1]);

  Orvo_Acceptor_Svc_Handler* handler = new Orvo_Acceptor_Svc_Handler;
  handler->peer().set_handle(fds[0]);
  ACE_Event_Handler* reader = handler;  // handle_input as the reactor calls it

  const size_t piece = zf::PieceSize(data[0], size - 1, 7);
  size_t offset = 1;
  int result = 0;
  while (offset < size && result == 0) {
    const size_t want = size - offset < piece ? size - offset : piece;
    const ssize_t written = ::write(fds[1], data + offset, want);
    if (written > 0) offset += static_cast<size_t>(written);
    result = reader->handle_input(fds[0]);
  }
  ::close(fds[1]);
  // Every call dispatches a frame, reads, or ends the connection; a frame
  // has at least 36 bytes, so this ends well within the bound.
  for (size_t calls = 0; result == 0 && calls < size + 16; ++calls) result = reader->handle_input(fds[0]);
  if (result == 0) std::abort();  // the reader must notice the closed peer

  reader->handle_close(fds[0], ACE_Event_Handler::READ_MASK);  // deletes the handler
  setup.Flush();
  return 0;
}
