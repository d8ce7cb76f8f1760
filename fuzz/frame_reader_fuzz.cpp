// Fuzz target for the frame reader and dispatcher: the input's bytes reach
// an accepted connection's handler through a real socket, as a peer would
// send them, and the handler reads and dispatches them (registration,
// heartbeats, acknowledgements, add/del-server notices, processor frames).
//
// Input: byte 0 chooses how the rest is cut into writes (all at once, one
// byte at a time, or pieces of a size taken from that byte), so that frames
// arrive split at every position; the rest is the byte stream. After the last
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

#include <ace/Log_Msg.h>

#include "zeph_com_acceptor_svc_handler.h"
#include "zeph_com_message_processor.h"
#include "zeph_com_mgr.h"

namespace {

const int kCodes[] = {CMD_CONN_FAIL, CMD_CONN_SUCCESS, CMD_TEST_ECHO, 100};
Com_Message_Processor* g_processors[sizeof kCodes / sizeof kCodes[0]];

void Setup() {
  static bool done = false;
  if (done) return;
  done = true;
  ::setenv("ZEPHCOM_FRAME_LOG", "0", 0);
  ACE_LOG_MSG->priority_mask(0, ACE_Log_Msg::PROCESS);  // no per-frame debug lines
  Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
  mgr->InitEnv(10000);
  for (size_t i = 0; i < sizeof kCodes / sizeof kCodes[0]; ++i) {
    // Never opened and never destroyed (its destructor would set the exit flag).
    Com_Message_Processor* p = new Com_Message_Processor(mgr->get_thread_mgr());
    p->msg_queue()->high_water_mark(1u << 30);
    p->msg_queue()->low_water_mark(1u << 30);
    mgr->register_msg_processor(kCodes[i], p);
    g_processors[i] = p;
  }
}

size_t PieceSize(uint8_t mode) {
  switch (mode % 4) {
    case 0: return 1u << 20;  // everything in one write
    case 1: return 1;         // one byte at a time
    case 2: return 35;        // just short of a header
    default: return static_cast<size_t>(mode / 4) + 1;
  }
}

void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Setup();
  if (size == 0) return 0;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  SetNonBlocking(fds[0]);
  SetNonBlocking(fds[1]);

  Orvo_Acceptor_Svc_Handler* handler = new Orvo_Acceptor_Svc_Handler;
  handler->peer().set_handle(fds[0]);
  ACE_Event_Handler* reader = handler;  // handle_input as the reactor calls it

  const size_t piece = PieceSize(data[0]);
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
  for (Com_Message_Processor* p : g_processors) p->msg_queue()->flush();
  return 0;
}
