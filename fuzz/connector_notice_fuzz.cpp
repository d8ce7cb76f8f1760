// Fuzz target for the connecting side's handling of add-server and
// del-server notices: the input's body arrives, as a CMD_ADD_SERVER or
// CMD_DEL_SERVER frame from a trap receiver, at a connecting handler through
// the reader's seam (ZephComFrameFeed), and goes the whole way a received
// notice goes: dispatch_frame, handle_special, decoding, a new handler for
// the announced receiver, its entry in the connection table and its connect.
//
// No connect ever leaves the process: LLVMFuzzerInitialize installs a
// seccomp filter under which every IPv4 and IPv6 socket() fails (EACCES), so
// a connect to whatever address the input names fails at once, and no name
// is looked up on the network either. After every input the announced
// receiver is removed the way a host removes one (RemoveTrapReceiver) and the
// event loop's work is run here until every handler it made is deleted; one
// that stays is reported as a leak.
//
// Input: byte 0 bit 0 chooses CMD_DEL_SERVER over CMD_ADD_SERVER; the rest is
// the BER body.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <ace/Log_Msg.h>
#include <ace/Reactor.h>

#include "zeph_com_asn.h"
#include "zeph_com_connector_svc_handler.h"
#include "zeph_com_frame_feed.h"
#include "zeph_com_mgr.h"

namespace {

const int kLocalProc = 7;

// socket(AF_INET or AF_INET6, ...) fails with EACCES; everything else runs.
void RefuseNetworkSockets() {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET6, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EACCES & SECCOMP_RET_DATA)),
  };
  struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    std::perror("connector_notice: cannot refuse network sockets");
    std::abort();  // never fuzz with real connects
  }
  if (::socket(AF_INET, SOCK_STREAM, 0) != -1 || errno != EACCES) std::abort();
}

// The connection the notices arrive on: never opened, not in the table.
Orvo_Connector_Svc_Handler* g_receiving = nullptr;

void Setup() {
  RefuseNetworkSockets();
  ::setenv("ZEPHCOM_FRAME_LOG", "0", 0);
  ACE_LOG_MSG->priority_mask(0, ACE_Log_Msg::PROCESS);
  Orvo_Com_Mgr::Instance()->InitEnv(kLocalProc);
  g_receiving = new Orvo_Connector_Svc_Handler(
      9, "127.0.0.1", 0, Orvo_Connector_Svc_Handler::MakeConnectionID(1, "127.0.0.1", 9));
}

// The frame of one notice as it comes off the wire.
std::string NoticeFrame(int cmd, const uint8_t* body, size_t len) {
  Msg_Header header(static_cast<int>(len), 10000, kLocalProc, 0, MSG_PRIORITY_HIGH, cmd,
                    MSG_TYPE_NORMAL, 77, 1, 0);
  header.encode();
  std::string wire(reinterpret_cast<const char*>(&header), MSG_HEADER_LENGTH);
  wire.append(reinterpret_cast<const char*>(body), len);
  return wire;
}

// The event loop's part: timers due now (wind-downs, reaps) until the
// handlers the input made are gone.
void RunEventLoopUntilOnly(long handlers) {
  ACE_Reactor* reactor = Orvo_Alm_Reactor::Instance()->GetReactor();
  for (int round = 0; round < 16 && Orvo_Connector_Svc_Handler::LiveCount() > handlers; ++round) {
    ACE_Time_Value now(0);
    reactor->handle_events(now);
  }
  if (Orvo_Connector_Svc_Handler::LiveCount() != handlers) {
    std::fprintf(stderr, "connector_notice: %ld handlers left behind\n",
                 Orvo_Connector_Svc_Handler::LiveCount() - handlers);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 65536) return 0;
  const long before = Orvo_Connector_Svc_Handler::LiveCount();
  const int cmd = (data[0] & 1) ? CMD_DEL_SERVER : CMD_ADD_SERVER;
  const std::string wire = NoticeFrame(cmd, data + 1, size - 1);

  ZephComFrameFeed feed;
  feed.data = wire.data();
  feed.left = wire.size();
  int result = 0;
  // Each callback reads once and dispatches every frame then complete.
  while (result == 0 && feed.left > 0) result = ZephComFrameFeed::Input(*g_receiving, feed);
  if (result != 0) std::abort();  // a notice never closes the connection

  // The announced receiver goes again, as a host would remove it.
  AsnComServerStructInfo info;
  if (cmd == CMD_ADD_SERVER &&
      ZephComAsnDecodeBytes(&info, data + 1, size - 1) == 1 &&
      Orvo_Connector_Svc_Handler::LiveCount() > before) {
    Orvo_Com_Mgr::Instance()->RemoveTrapReceiver(static_cast<int>(info.lServerID));
  }
  RunEventLoopUntilOnly(before);
  return 0;
}
