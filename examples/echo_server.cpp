// A server host process: listens on a port, answers every frame of command
// code 100 with the same body (an acknowledgement, so a client's
// sync_send_msg gets it back), prints each peer that registers or goes away,
// and stops cleanly on SIGINT or SIGTERM through the library's own shutdown.
//
//   echo_server PORT [PROC_ID [LISTEN_IP]]
//     PROC_ID    this server's process id (default 10000, the id clients
//                address a trap receiver by)
//     LISTEN_IP  default 127.0.0.1 (which listens on every IPv4 address)
//
// Peers must be allowed to connect: by default only loopback peers are; set
// ZEPHCOM_ALLOW_PEERS (addresses and CIDR ranges) to admit others. ORVO must
// name the installation root, under which the run log is written.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <ace/Event_Handler.h>
#include <ace/OS_NS_unistd.h>
#include <ace/Sig_Handler.h>

#include "zeph_com_message_processor.h"
#include "zeph_com_mgr.h"
#include "zeph_com_msg.h"
#include "zeph_com_systype.h"

namespace {

const int ECHO_CODE = 100;

// Answers each request with its own body.
class EchoProcessor : public Com_Message_Processor {
 public:
  using Com_Message_Processor::Com_Message_Processor;
  int process_message(Msg_Frame* frame) override {
    if (frame == nullptr || frame->header_.nMsgType_ == MSG_TYPE_ACK) return 0;
    return Orvo_Com_Mgr::Instance()->send_ack_msg(frame->header_, frame->header_.nBodyLen_, frame->body_);
  }
};

// Prints the connection-state notices (CMD_CONN_SUCCESS, CMD_CONN_FAIL).
class StateProcessor : public Com_Message_Processor {
 public:
  using Com_Message_Processor::Com_Message_Processor;
  int process_message(Msg_Frame* frame) override {
    if (frame == nullptr) return 0;
    const Msg_Header& h = frame->header_;
    std::printf("%s: process %d (trap receiver %d)\n",
                h.nCmdCode_ == CMD_CONN_SUCCESS ? "connected" : "disconnected", h.nRecvProcID_,
                h.nTrapRecvID_);
    std::fflush(stdout);
    return 0;
  }
};

// SIGTERM does what the library's own handler does for SIGINT: it sets the
// exit flag, which ends the event loop; main then closes the manager.
class TermHandler : public ACE_Event_Handler {
 public:
  int handle_signal(int, siginfo_t*, ucontext_t*) override {
    ZephComSetExitFlag();
    return 0;
  }
};

// A whole decimal number from lo to hi, or -1.
int ParseNumber(const char* text, long lo, long hi) {
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || value < lo || value > hi) return -1;
  return static_cast<int>(value);
}

}  // namespace

int main(int argc, char** argv) {
  const int port = argc >= 2 ? ParseNumber(argv[1], 1, 65535) : -1;
  const int procId = argc > 2 ? ParseNumber(argv[2], 0, 2147483647) : TRAP_RECEIVER_PROC_ID;
  if (argc < 2 || argc > 4 || port < 0 || procId < 0) {
    std::fprintf(stderr, "usage: %s PORT [PROC_ID [LISTEN_IP]]\n", argv[0]);
    return 2;
  }
  const std::string ip = argc > 3 ? argv[3] : "127.0.0.1";

  Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
  mgr->InitEnv(procId);

  EchoProcessor echo(mgr->get_thread_mgr());
  StateProcessor states(mgr->get_thread_mgr());
  echo.open(2);
  states.open(1);
  mgr->register_msg_processor(ECHO_CODE, &echo);
  mgr->register_msg_processor(CMD_CONN_SUCCESS, &states);
  mgr->register_msg_processor(CMD_CONN_FAIL, &states);

  ZephComSysHandle interrupt;  // the library's SIGINT handler
  TermHandler terminate;
  ACE_Sig_Handler signals;
  signals.register_handler(SIGINT, &interrupt);
  signals.register_handler(SIGTERM, &terminate);

  if (mgr->startServer(1, ip, port) != 0) {
    std::fprintf(stderr, "echo_server: the server did not start (is ORVO set?)\n");
    return 1;
  }
  std::printf("echo_server: process %d serving code %d on port %d; Ctrl-C stops it\n", procId,
              ECHO_CODE, port);
  std::fflush(stdout);

  while (ZephComIsExit() == 0) ACE_OS::sleep(ACE_Time_Value(0, 100000));

  // The processors' workers wait on their queues: let them go, then close.
  echo.msg_queue()->deactivate();
  states.msg_queue()->deactivate();
  mgr->close();
  signals.remove_handler(SIGINT);
  signals.remove_handler(SIGTERM);
  std::printf("echo_server: stopped\n");
  return 0;
}
