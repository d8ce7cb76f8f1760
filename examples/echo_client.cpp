// echo_client: a host process that runs the library as a client.
//
//   echo_client [--proc ID] [--code N] --db                        receivers from the alarm database
//   echo_client [--proc ID] [--code N] ID=ADDR:PORT [ID=ADDR:PORT...]  receivers given here
//                                      (an IPv6 address in brackets: 2=[::1]:6000)
//
// It prints every connect and disconnect, sends a CMD_TEST_ECHO request (or
// command code N: examples/echo_server answers code 100) to every connected
// receiver once a second (sync_send_msg, 3-second time-out), once
// wait_connected says its connection takes frames, and prints the answer and
// the round-trip time. SIGINT or SIGTERM stops it cleanly. The installation
// root comes from $ORVO, as for every host process.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "zeph_com_message_processor.h"
#include "zeph_com_mgr.h"
#include "zeph_com_msg.h"
#include "zeph_com_systype.h"

namespace {

std::atomic<bool> g_stop(false);
void on_signal(int) { g_stop = true; }

// The receivers that are connected now, by id; kept by the notice processor.
std::mutex g_lock;
std::set<int> g_connected;

class ConnectionNotices : public Com_Message_Processor {
 public:
  explicit ConnectionNotices(ACE_Thread_Manager* threads) : Com_Message_Processor(threads) {}
  int process_message(Msg_Frame* frame) override {
    const int receiver = frame->header_.nTrapRecvID_;
    std::lock_guard<std::mutex> hold(g_lock);
    if (frame->header_.nCmdCode_ == CMD_CONN_SUCCESS) {
      g_connected.insert(receiver);
      std::printf("connected to receiver %d\n", receiver);
    } else {
      g_connected.erase(receiver);
      std::printf("disconnected from receiver %d\n", receiver);
    }
    std::fflush(stdout);
    return 0;
  }
};

// A whole decimal number from lo to hi in text[0, n), or -1.
long parse_number(const char* text, size_t n, long lo, long hi) {
  if (n == 0 || n > 9) return -1;
  long value = 0;
  for (size_t i = 0; i < n; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value >= lo && value <= hi ? value : -1;
}

// ID=ADDR:PORT, or ID=[ADDR]:PORT for IPv6; false with why on anything else.
bool parse_receiver(const char* text, ServerStructInfo& info, std::string& why) {
  const char* eq = std::strchr(text, '=');
  if (eq == nullptr) {
    why = std::strchr(text, ':') != nullptr
              ? "receivers are given as ID=ADDR:PORT (1=127.0.0.1:6000), not ID:ADDR:PORT"
              : "expected ID=ADDR:PORT";
    return false;
  }
  const long id = parse_number(text, static_cast<size_t>(eq - text), 0, 65535);
  if (id < 0) {
    why = "the receiver id before '=' must be a number from 0 to 65535";
    return false;
  }
  const char* host = eq + 1;
  const char* colon = nullptr;
  std::string ip;
  if (*host == '[') {
    const char* close = std::strchr(host, ']');
    if (close == nullptr || close[1] != ':') {
      why = "an IPv6 address goes as [ADDR]:PORT";
      return false;
    }
    ip.assign(host + 1, close);
    colon = close + 1;
  } else {
    colon = std::strrchr(host, ':');
    if (colon == nullptr) {
      why = "expected ID=ADDR:PORT (no port)";
      return false;
    }
    ip.assign(host, colon);
    if (ip.find(':') != std::string::npos) {
      why = "an IPv6 address goes in brackets: ID=[ADDR]:PORT";
      return false;
    }
  }
  const long port = parse_number(colon + 1, std::strlen(colon + 1), 1, 65535);
  if (ip.empty() || ip.size() >= sizeof info.strServerIP || port < 0) {
    why = ip.empty() ? "the address is empty" : port < 0 ? "the port must be a number from 1 to 65535"
                                                        : "the address is too long";
    return false;
  }
  info.lServerID = static_cast<int>(id);
  std::snprintf(info.strServerIP, sizeof info.strServerIP, "%s", ip.c_str());
  info.lServerLstPort = static_cast<int>(port);
  return true;
}

void usage() {
  std::fprintf(stderr,
               "usage: echo_client [--proc ID] [--code N] --db\n"
               "       echo_client [--proc ID] [--code N] ID=ADDR:PORT [ID=ADDR:PORT...]\n");
}

}  // namespace

int main(int argc, char** argv) {
  int procId = 200;
  int code = CMD_TEST_ECHO;
  bool fromDatabase = false;
  std::vector<ServerStructInfo> receivers;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--proc") == 0 && i + 1 < argc) {
      procId = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--code") == 0 && i + 1 < argc) {
      code = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--db") == 0) {
      fromDatabase = true;
    } else {
      ServerStructInfo info;
      std::string why;
      if (!parse_receiver(argv[i], info, why)) {
        std::fprintf(stderr, "echo_client: '%s': %s\n", argv[i], why.c_str());
        usage();
        return 2;
      }
      receivers.push_back(info);
    }
  }
  if (fromDatabase == !receivers.empty()) {
    usage();
    return 2;
  }

  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = on_signal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
  mgr->InitEnv(procId);
  ConnectionNotices notices(mgr->get_thread_mgr());
  notices.open(1);
  mgr->register_msg_processor(CMD_CONN_SUCCESS, &notices);
  mgr->register_msg_processor(CMD_CONN_FAIL, &notices);

  if (mgr->startClient(fromDatabase) != 0) {
    std::fprintf(stderr, "echo_client: the client did not start (is $ORVO set?)\n");
    return 1;
  }
  for (ServerStructInfo& info : receivers) {
    if (mgr->AddNewTrapReceiver(info) != 0)
      std::fprintf(stderr, "echo_client: receiver %d refused (same id twice?)\n", info.lServerID);
  }
  std::printf("echo_client %d started; Ctrl-C stops it\n", procId);
  std::fflush(stdout);

  int round = 0;
  while (!g_stop && ZephComIsExit() == 0) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::set<int> targets;
    {
      std::lock_guard<std::mutex> hold(g_lock);
      targets = g_connected;
    }
    ++round;
    for (int receiver : targets) {
      if (g_stop) break;
      // The notice comes as the connect completes; a send needs the
      // connection in the table with its queue open.
      if (mgr->wait_connected(TRAP_RECEIVER_PROC_ID, receiver, 1000) != 0) continue;
      char text[64];
      const int length = std::snprintf(text, sizeof text, "echo %d from %d", round, procId) + 1;
      Msg_Header header(length, procId, TRAP_RECEIVER_PROC_ID, 0, MSG_PRIORITY_NORMAL,
                        code, MSG_TYPE_NORMAL, 0, receiver, 0);
      Msg_Frame* reply = nullptr;
      const auto sent = std::chrono::steady_clock::now();
      const int rc = mgr->sync_send_msg(header, text, 3, reply);
      const double rtt = std::chrono::duration<double, std::micro>(
                             std::chrono::steady_clock::now() - sent).count();
      if (rc == 0 && reply != nullptr) {
        // The answer's text ends at its first NUL or at the end of the body,
        // whichever comes first (a peer need not terminate it).
        const size_t n = reply->header_.nBodyLen_ > 0 ? static_cast<size_t>(reply->header_.nBodyLen_) : 0;
        const void* nul = n > 0 ? std::memchr(reply->body_, 0, n) : nullptr;
        std::string answer(reply->body_, nul != nullptr ? static_cast<const char*>(nul) - reply->body_ : n);
        while (!answer.empty() && (answer.back() == '\n' || answer.back() == ' ')) answer.pop_back();
        std::printf("receiver %d answered \"%s\" in %.0f us\n", receiver, answer.c_str(), rtt);
      } else {
        std::printf("receiver %d: no answer (%s)\n", receiver, rc == -2 ? "time-out" : "send failed");
      }
      delete reply;
      std::fflush(stdout);
    }
  }

  std::printf("echo_client stopping\n");
  std::fflush(stdout);
  notices.msg_queue()->deactivate();  // its worker ends, so close finds every thread done
  mgr->close(0);
  std::printf("echo_client stopped\n");
  return 0;
}
