// A host program built against the installed headers and library only
// (find_package(zephcom)). Every exported name of the frame, diagnostics and
// manager-lifecycle interfaces is bound to a variable of its exact type, so a
// changed signature fails to compile; then a few behaviours are run.
// check.sh runs it with ORVO set to an empty directory and ZEPHCOM_TIME_SCALE set.
#include <zeph_com_diag.h>
#include <zeph_com_mgr.h>
#include <zeph_com_msg.h>
#include <zeph_com_systype.h>
#include <zeph_com_version.h>

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>

namespace {

// ---------------------------------------------------------------- frames

static_assert(sizeof(Msg_Header) == 36, "nine 32-bit fields");
// Tested with decltype because a change to unsigned would keep both size and offsets; the other
// eight fields get the same test from the element type of header_fields below.
static_assert(std::is_same<decltype(Msg_Header::nBodyLen_), int>::value, "int fields");
// Two fields swapped would still add up to 36 bytes, so each offset is pinned separately: field i
// sits at byte 4 * i, for example nMsgID_ as field 6 at byte 24.
static_assert(offsetof(Msg_Header, nBodyLen_) == 0 && offsetof(Msg_Header, nSendProcID_) == 4 &&
                  offsetof(Msg_Header, nRecvProcID_) == 8 && offsetof(Msg_Header, nPriority_) == 12 &&
                  offsetof(Msg_Header, nCmdCode_) == 16 && offsetof(Msg_Header, nMsgType_) == 20 &&
                  offsetof(Msg_Header, nMsgID_) == 24 && offsetof(Msg_Header, nTrapRecvID_) == 28 &&
                  offsetof(Msg_Header, nSendIP_) == 32,
              "field order");
static_assert(std::is_default_constructible<Msg_Header>::value, "Msg_Header()");
static_assert(std::is_constructible<Msg_Header, int, int, int, int, int, int, int, int, int, int>::value,
              "ten-argument constructor");
static_assert(std::is_copy_constructible<Msg_Header>::value, "copy");
static_assert(offsetof(Msg_Frame, header_) == 0 && offsetof(Msg_Frame, body_) == 36, "frame layout");
static_assert(std::is_default_constructible<Msg_Frame>::value && std::is_copy_constructible<Msg_Frame>::value,
              "frame constructors");

// Initialising a pointer of this type picks the matching overload and needs the same return type
// and constness, so even a const added to the member function breaks the build.
const Msg_Header& (Msg_Header::*const header_assign)(const Msg_Header&) = &Msg_Header::operator=;
void (Msg_Header::*const header_encode)() = &Msg_Header::encode;
void (Msg_Header::*const header_decode)() = &Msg_Header::decode;
void (Msg_Header::*const header_print)() = &Msg_Header::Print;
std::string (Msg_Header::*const header_print_string)() = &Msg_Header::PrintString;
// The table follows the byte order of the header, which lets fields_are() compare by index: entry
// 3 is nPriority_, entry 8 is nSendIP_.
int Msg_Header::*const header_fields[9] = {
    &Msg_Header::nBodyLen_, &Msg_Header::nSendProcID_, &Msg_Header::nRecvProcID_,
    &Msg_Header::nPriority_, &Msg_Header::nCmdCode_,   &Msg_Header::nMsgType_,
    &Msg_Header::nMsgID_,    &Msg_Header::nTrapRecvID_, &Msg_Header::nSendIP_};

Msg_Header Msg_Frame::*const frame_header = &Msg_Frame::header_;
char (Msg_Frame::*const frame_body)[1] = &Msg_Frame::body_;
Msg_Frame& (Msg_Frame::*const frame_assign)(const Msg_Frame&) = &Msg_Frame::operator=;
void* (*const frame_new)(size_t, size_t) = &Msg_Frame::operator new;
void (*const frame_delete)(void*, size_t) = &Msg_Frame::operator delete;

static_assert(MSG_TYPE_NORMAL == 1 && MSG_TYPE_BROADCAST == 2 && MSG_TYPE_ACK == 3 &&
                  MSG_TYPE_SHAKE_HAND == 4 && MSG_TYPE_REGISTER == 5,
              "message types");
static_assert(CMD_ADD_SERVER == 1 && CMD_DEL_SERVER == 2 && CMD_SHAKE_HAND == 3 &&
                  CMD_REGISTER_CONN == 4 && CMD_EXIT == 5 && CMD_TEST_ECHO == 11 &&
                  CMD_CONN_FAIL == 12 && CMD_CONN_SUCCESS == 13,
              "command codes");
static_assert(MSG_PRIORITY_HIGH == 1 && MSG_PRIORITY_NORMAL == 2, "priorities");
static_assert(TRAP_RECEIVER_PROC_ID == 10000, "trap receiver process id");
static_assert(MSG_MAX_LENGTH == 104857600u, "send limit");

// ---------------------------------------------------------------- diagnostics

void (*const run_log)(const char*, int, int) = &ZephComRunLog;
int (*const thread_info)(const char*, int, THREAD_STATUS) = &RunLogThreadInfo;
int (*const init_debug)(const int&) = &OrvoComInitDebug;
void (*const release_debug)() = &OrvoComReleaseDebug;
int (Orvo_Com_Mgr::*const init_log_name)(const std::string&) = &Orvo_Com_Mgr::InitLogName;
// These three hold the addresses of the library's globals, not their values, so reading through
// them later shows what OrvoComInitDebug has changed in between.
char** const root_path = &g_pComRootPath;
char** const log_file_name = &g_pComLogFileName;
std::string* const log_name_prefix = &g_strLogNamePrefix;
static_assert(THREAD_START == 1 && THREAD_EXIT == 2, "thread status");

// ---------------------------------------------------------------- manager lifecycle

static_assert(SERVICE_TYPE_CLIENT == 1 && SERVICE_TYPE_SERVER == 2, "service types");
int (*const is_exit)() = &ZephComIsExit;
void (*const set_exit)() = &ZephComSetExitFlag;

Orvo_Com_Mgr* (*const mgr_instance)() = &Orvo_Com_Mgr::Instance;
void (*const mgr_destroy)() = &Orvo_Com_Mgr::Destroy;
int (Orvo_Com_Mgr::*const init_env)(const int&) = &Orvo_Com_Mgr::InitEnv;
int (Orvo_Com_Mgr::*const start_server)(const int&, const std::string&, const int&) =
    &Orvo_Com_Mgr::startServer;
int (Orvo_Com_Mgr::*const start_client)(bool) = &Orvo_Com_Mgr::startClient;
// A default argument is not part of a function's type: calls through these pointers have to pass
// every argument, hence the explicit 0 for close later on.
int (Orvo_Com_Mgr::*const close_mgr)(unsigned long) = &Orvo_Com_Mgr::close;
int (Orvo_Com_Mgr::*const exit_active_thread)() = &Orvo_Com_Mgr::ExitActiveThread;
int (Orvo_Com_Mgr::*const local_proc_id)() = &Orvo_Com_Mgr::get_local_proc_id;
ServiceType (Orvo_Com_Mgr::*const local_service_type)() = &Orvo_Com_Mgr::get_local_service_type;
int (Orvo_Com_Mgr::*const trap_r_id)() = &Orvo_Com_Mgr::get_trap_r_id;
ACE_Thread_Manager* (Orvo_Com_Mgr::*const thread_mgr)() = &Orvo_Com_Mgr::get_thread_mgr;
int (Orvo_Com_Mgr::*const init_connector)() = &Orvo_Com_Mgr::init_connector;
int (Orvo_Com_Mgr::*const init_acceptor)() = &Orvo_Com_Mgr::init_acceptor;
static_assert(std::is_polymorphic<Orvo_Com_Mgr>::value && std::has_virtual_destructor<Orvo_Com_Mgr>::value,
              "virtual operations");
// is_destructible is judged from outside the class, so it is false for a destructor a host program
// can't reach: neither a local manager nor a delete of one compiles.
static_assert(!std::is_destructible<Orvo_Com_Mgr>::value, "private destructor: Instance and Destroy only");

Orvo_Alm_Reactor* (*const reactor_instance)() = &Orvo_Alm_Reactor::Instance;
void (*const reactor_destroy)() = &Orvo_Alm_Reactor::Destroy;
ACE_Reactor* (Orvo_Alm_Reactor::*const get_reactor)() = &Orvo_Alm_Reactor::GetReactor;
static_assert(std::has_virtual_destructor<Orvo_Alm_Reactor>::value, "virtual destructor");
static_assert(!std::is_default_constructible<Orvo_Alm_Reactor>::value &&
                  !std::is_destructible<Orvo_Alm_Reactor>::value,
              "private constructor and destructor");

// is_base_of also accepts a private base; that the base is public is shown in sys_handle(), where
// a handle's address converts to ACE_Event_Handler*.
static_assert(std::is_base_of<ACE_Event_Handler, ZephComSysHandle>::value, "an ACE event handler");
static_assert(std::is_default_constructible<ZephComSysHandle>::value &&
                  std::is_copy_constructible<ZephComSysHandle>::value,
              "ZephComSysHandle constructors");
int (ZephComSysHandle::*const sys_init)() = &ZephComSysHandle::Init;
int (ZephComSysHandle::*const sys_timeout)(const ACE_Time_Value&, const void*) =
    &ZephComSysHandle::handle_timeout;
int (ZephComSysHandle::*const sys_signal)(int, siginfo_t*, ucontext_t*) = &ZephComSysHandle::handle_signal;

// ---------------------------------------------------------------- version

static_assert(ZEPHCOM_VERSION ==
                  ZEPHCOM_VERSION_MAJOR * 10000 + ZEPHCOM_VERSION_MINOR * 100 + ZEPHCOM_VERSION_PATCH,
              "one version number");
const char* (*const version)() = &ZephComVersion;
int (Orvo_Com_Mgr::*const wait_connected)(int, int, int) = &Orvo_Com_Mgr::wait_connected;

// ---------------------------------------------------------------- helpers

int failures = 0;

// Counts a failure and goes on, so that one run can report several broken behaviours; main() turns
// the count into the exit code. frames() and diagnostics_and_lifecycle() return early where going
// on would mean using a null raw or root.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "consumer: FAILED: %s\n", what);
    ++failures;
  }
}

bool fields_are(const Msg_Header& h, const int (&want)[9]) {
  for (int i = 0; i < 9; ++i)
    if (h.*header_fields[i] != want[i]) return false;
  return true;
}

// Runs f with standard output going to a file and returns what it wrote.
template <typename F>
std::string stdout_of(F f) {
  // Text buffered before the switch belongs to the old output; without this flush it would land in
  // the file and in the returned string.
  std::fflush(stdout);
  char path[] = "/tmp/zephcom-consumer-out.XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return "";
  // Descriptor 1 itself is swapped, so output is caught whether f writes through stdio or straight
  // to the descriptor. The copy in saved brings the old output back.
  int saved = ::dup(1);
  ::dup2(fd, 1);
  f();
  // Has to come before descriptor 1 is restored, otherwise what f left in the buffer would go to
  // the real output.
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  ::close(fd);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  ::unlink(path);
  return text.str();
}

// Whether some file directly in dir holds needle.
bool dir_holds(const std::string& dir, const std::string& needle) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(dir + "/" + e->d_name);
    std::stringstream text;
    text << in.rdbuf();
    if (text.str().find(needle) != std::string::npos) found = true;
  }
  ::closedir(d);
  return found;
}

void frames() {
  // Values in header_fields order: the 2 is MSG_PRIORITY_NORMAL and the 1 is MSG_TYPE_NORMAL, all
  // else is zero.
  const int defaults[9] = {0, 0, 0, 2, 0, 1, 0, 0, 0};
  check(fields_are(Msg_Header(), defaults), "Msg_Header() defaults");
  Msg_Header h(10, 20, 30, 40, 50, 60, 70, 80, 90, 100);
  // Distinct arguments make a mix-up visible. The 40 appears nowhere, and what follows moves up
  // one place: the fifth argument, 50, is nPriority_, and the tenth, 100, is nSendIP_.
  const int ten[9] = {10, 20, 30, 50, 60, 70, 80, 90, 100};
  check(fields_are(h, ten), "ten-argument constructor ignores its fourth argument");

  Msg_Header assigned;
  (assigned.*header_assign)(h);
  check(fields_are(assigned, ten), "assignment copies every field");

  // Big-endian on the wire, whatever the host.
  Msg_Header wire(1, 0x01020304, -2, 0, 1, 11, 3, 0x7fffffff, 9, 0);
  (wire.*header_encode)();
  // Four bytes a field, highest first: 0x01020304 becomes 1 2 3 4 and -2 becomes ff ff ff fe. The
  // constructor's ignored fourth argument leaves no bytes.
  const unsigned char expect[36] = {0, 0, 0, 1, 1, 2, 3, 4, 0xff, 0xff, 0xff, 0xfe,
                                    0, 0, 0, 1, 0, 0, 0, 11, 0, 0, 0, 3,
                                    0x7f, 0xff, 0xff, 0xff, 0, 0, 0, 9, 0, 0, 0, 0};
  check(std::memcmp(&wire, expect, 36) == 0, "encode writes network byte order");
  (wire.*header_decode)();
  const int back[9] = {1, 0x01020304, -2, 1, 11, 3, 0x7fffffff, 9, 0};
  check(fields_are(wire, back), "decode restores every field");

  check((Msg_Header().*header_print_string)() ==
            " SPID=0 RPID=0 TRID=0 MType=1 MCmdCode=0 MLength=0 MPry=2 MsgID=0",
        "PrintString of a default header");
  Msg_Header negative(3, -1, 10000, 0, 1, 13, 1, 2, 1, 77);
  // The text has its own order, not that of the fields: message type 1 and command 13 come before
  // the length 3, and the 77 given as nSendIP_ is missing. Print below does show it.
  check(negative.PrintString() == " SPID=-1 RPID=10000 TRID=1 MType=1 MCmdCode=13 MLength=3 MPry=1 MsgID=2",
        "PrintString with a negative process id, without nSendIP_");
  const std::string printed = stdout_of([&] { (negative.*header_print)(); });
  check(printed ==
            "\n********************\nnBodyLen_ = 3\nnSendProcID_ = -1\nnRecvProcID_ = 10000\n"
            "nPriority_ = 1\nnCmdCode_ = 13\nnMsgType_ = 1\nnMsgID_ = 2\nnTrapRecvID_ = 1\n"
            "nSendIP_ = 77\n********************\n\n",
        "Print writes the labelled block");

  // The frame's own allocation: zero-filled, header first, body at byte 36.
  const size_t total = 36 + 8;
  void* raw = frame_new(sizeof(Msg_Frame), total);
  check(raw != nullptr, "operator new(size, total)");
  if (raw == nullptr) return;
  bool zero = true;
  // The bytes are inspected before a constructor runs, so the zeros can come from operator new
  // alone.
  for (size_t i = 0; i < total; ++i) zero = zero && static_cast<unsigned char*>(raw)[i] == 0;
  check(zero, "operator new fills the frame with zeros");
  // The leading :: asks for the global placement form, which builds the frame in raw. Without it
  // the lookup would start in Msg_Frame, whose operator new takes a total size and not an address.
  Msg_Frame* frame = ::new (raw) Msg_Frame;
  // Unlike Msg_Header(), which sets priority 2 and type 1, the frame's constructor has to end with
  // these two at zero as well.
  const int nine_zeros[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
  check(fields_are(frame->*frame_header, nine_zeros), "Msg_Frame() zeroes all nine fields");
  (frame->*frame_header) = Msg_Header(8, 1, 2, 0, 2, 100, 1, 5, 1, 0);
  // Written through raw because body_ is declared with a single byte; the eight bytes fill 36 to
  // 43, the end of the 44 allocated.
  std::memcpy(static_cast<char*>(raw) + 36, "payload!", 8);
  check(std::memcmp(frame->*frame_body, "payload!", 8) == 0, "the body follows the header");
  Msg_Frame* other = ::new (frame_new(sizeof(Msg_Frame), total)) Msg_Frame;
  (other->*frame_assign)(*frame);
  // Only the p at byte 36 is carried over. Byte 37 is an a in the source but still zero in the
  // copy, so whoever assigns frames must copy the rest of the body separately.
  check(other->header_.nCmdCode_ == 100 && other->body_[0] == 'p' &&
            static_cast<char*>(static_cast<void*>(other))[37] == 0,
        "frame assignment copies the header and the declared body byte");
  delete frame;
  delete other;
  frame_delete(nullptr, 0);
}

// The order of steps matters. The process id is set before the file stem is made from it, the
// debug names are looked at before and after they are prepared, and close comes late because it
// rules out another start.
void diagnostics_and_lifecycle() {
  const char* root = std::getenv("ORVO");
  check(root != nullptr && *root != '\0', "ORVO is set by the check script");
  if (root == nullptr) return;

  Orvo_Com_Mgr* mgr = mgr_instance();
  check(mgr != nullptr && mgr_instance() == mgr, "one manager");
  check((mgr->*init_env)(5) == 0 && (mgr->*local_proc_id)() == 5, "InitEnv");
  check((mgr->*local_service_type)() == SERVICE_TYPE_CLIENT && (mgr->*trap_r_id)() == 0,
        "a fresh manager is a client with trap receiver id 0");
  check((mgr->*exit_active_thread)() == 0, "ExitActiveThread");
  // An empty name is refused and the default prefix stays, which the file stem below then begins
  // with.
  check((mgr->*init_log_name)("") == -1 && *log_name_prefix == "OrvoComLog", "InitLogName(\"\")");
  check(thread_info(nullptr, __LINE__, THREAD_START) == -1, "RunLogThreadInfo without a file");
  check(thread_info(__FILE__, __LINE__, THREAD_START) == 0, "RunLogThreadInfo");

  check(*root_path == nullptr && *log_file_name == nullptr, "debug naming not yet prepared");
  // Success is 1 here, whereas InitEnv, startClient and close report it as 0.
  check(init_debug(0) == 1, "OrvoComInitDebug");
  // Prefix, then p with the process id 5 from InitEnv, then r with the trap receiver id 0.
  check(*log_file_name != nullptr && std::string(*log_file_name) == "OrvoComLog_p5_r0_",
        "file stem of process 5");
  check(*root_path != nullptr && std::string(*root_path) == root, "root path without suffix");
  run_log("consumer: %d %s stay literal", 0, 1);

  // A client start and close through the installed library.
  check((mgr->*start_client)(false) == 0, "startClient(false)");
  check(reactor_instance() != nullptr && (reactor_instance()->*get_reactor)() != nullptr, "reactor");
  const auto started = std::chrono::steady_clock::now();
  check((mgr->*close_mgr)(0) == 0, "close");
  check(std::chrono::steady_clock::now() - started < std::chrono::seconds(3), "scaled close");
  check(is_exit() == 1 && (mgr->*thread_mgr)() == nullptr, "close sets the flag, drops the thread manager");
  check((mgr->*close_mgr)(0) == -1, "a second close fails");
  check((mgr->*start_server)(1, "127.0.0.1", 1) == -1, "no start after close");
  set_exit();
  release_debug();

  // The run log reaches its file within about a second.
  const std::string dir = std::string(root) + "/var/logs/runlog";
  bool written = false;
  // Up to 50 tries 100 ms apart, about 5 seconds of waiting. One needle is this program's own
  // line, the other comes from the library's close, so both ways into the log are covered.
  for (int i = 0; i < 50 && !written; ++i) {
    written = dir_holds(dir, "consumer: %d %s stay literal") && dir_holds(dir, "Orvo_Com_Mgr::close finish");
    if (!written) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  check(written, "run-log lines in a file under <root>/var/logs/runlog");

  mgr_destroy();
  reactor_destroy();
}

void sys_handle() {
  ZephComSysHandle handle;
  ZephComSysHandle copy(handle);
  check(handle.timer_id_ == -1 && copy.timer_id_ == -1, "no timer until scheduled");
  check((handle.*sys_init)() == 1, "Init");
  check((handle.*sys_timeout)(ACE_Time_Value::zero, nullptr) == 0, "handle_timeout");
  // Reached through ACE's virtual, as the reactor calls it.
  ACE_Event_Handler* base = &handle;
  check(base->handle_signal(SIGTERM, nullptr, nullptr) == 0 && is_exit() == 0,
        "handle_signal ignores other signals");
  // SIGINT sets the process-wide flag, which can't be cleared: in a child.
  std::fflush(stdout);
  // The flush before the fork keeps the child from inheriting pending text and writing it a second
  // time. The child reports through its exit code, 0 when both the message and the flag are right.
  pid_t child = ::fork();
  if (child == 0) {
    const std::string out = stdout_of([&] { (handle.*sys_signal)(SIGINT, nullptr, nullptr); });
    ::_exit(out == "get a sigin in ZephComSysHandle::handle_signal.\n" && is_exit() == 1 ? 0 : 1);
  }
  // If fork fails, status stays 0 and would look like a clean exit; the test for child > 0 below
  // catches that.
  int status = 0;
  ::waitpid(child, &status, 0);
  check(child > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0, "handle_signal on SIGINT");
}

}  // namespace

int main() {
  check(std::strcmp(version(), ZEPHCOM_VERSION_STRING) == 0,
        "the installed library is the version of its installed header");
  frames();
  sys_handle();  // before anything sets the exit flag of this process
  diagnostics_and_lifecycle();
  if (failures != 0) return 1;
  std::printf("consumer ok\n");
  return 0;
}
