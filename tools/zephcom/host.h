// What the subcommands that run the library share: endpoint parsing, the
// connection-notice processor, stop signals and the printing of bodies.
#ifndef ZEPHCOM_TOOL_HOST_H
#define ZEPHCOM_TOOL_HOST_H

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "frame_printer.h"
#include "subcommand.h"
#include "zeph_com_mgr.h"
#include "zeph_com_status.h"

namespace zephcom {

// One trap receiver given on the command line as ID=ADDR:PORT ([v6]:PORT for IPv6).
struct Endpoint {
  int id = 0;
  std::string ip;
  int port = 0;
};

// "ADDR:PORT" or "[ADDR]:PORT"; false with error on anything else.
bool ParseHostPort(const std::string& text, std::string& ip, int& port, std::string& error);
// "ID=ADDR:PORT".
bool ParseEndpoint(const std::string& text, Endpoint& out, std::string& error);
// Every text of texts; false with the first error.
bool ParseEndpoints(const std::vector<std::string>& texts, std::vector<Endpoint>& out,
                    std::string& error);
// The address the library listens on for ip (its rule: 127.0.0.1 is every
// IPv4 address, 0:0:0:0:0:0:0:1 every IPv6 one), and the text that names it
// with its port ("0.0.0.0:6000 (every IPv4 address)").
std::string ListenAddress(const std::string& ip);
std::string ListenText(const std::string& ip, int port);
// Binds where the library will listen for ip:port, as it does (SO_REUSEADDR),
// and lets go: false with the reason (a port in use, an address not of this
// host) when it cannot.
bool CanListen(const std::string& ip, int port, std::string& error);
// Waits until the library listens on ip:port; false when its exit flag was
// set (it could not listen) or 20 s passed.
bool WaitListening(const std::string& ip, int port);

// A CLI11 validator for ParseEndpoint / ParseHostPort.
std::string CheckEndpoint(const std::string& text);
std::string CheckHostPort(const std::string& text);

// The body as quoted text when every byte is printable or a line end or tab
// (shown as \n, \r, \t; a trailing NUL is allowed), as spaced hex otherwise;
// at most limit bytes are shown.
std::string RenderBody(const char* data, int length, size_t limit = 256);

// Blocks SIGINT and SIGTERM in the calling thread and in every thread it
// starts afterwards, so that WaitForStop receives them. Call before the manager starts.
void BlockStopSignals();
// For the subcommands that run to completion rather than wait for a stop
// (request, send, ask-all, bench): a thread that takes SIGINT/SIGTERM, notes
// it (StopRequested) and sets the library's exit flag, which ends their loops
// and waits. A second signal ends the process at once (exit 1), since a
// synchronous request already sent waits until its time-out; note: say so on
// standard error. Call after BlockStopSignals.
void WatchStopSignals(bool note = true);
bool StopRequested();
// For serve and client, once a stop has begun (close waits a few seconds): a
// further SIGINT/SIGTERM ends the process at once (exit 1), its status socket
// removed. Call after BlockStopSignals.
void QuitOnNextStopSignal();
// Returns when SIGINT/SIGTERM arrives (its number) or the library's exit flag
// is set (0), checking the flag every 200 ms.
int WaitForStop();
// Like WaitForStop, but also returns (-1) once until passes.
int WaitForStopOr(const std::function<bool()>& until, std::chrono::milliseconds timeout);

// Counts the connection notices (CMD_CONN_SUCCESS / CMD_CONN_FAIL) and
// optionally prints one line for each.
class NoticeProcessor : public Com_Message_Processor {
 public:
  NoticeProcessor(ACE_Thread_Manager* threads, bool print)
      : Com_Message_Processor(threads), print_(print) {}
  int process_message(Msg_Frame* frame) override;
  int ups() const;
  int downs() const;

 private:
  bool print_;
  mutable std::mutex lock_;
  std::map<std::string, std::string> peers_;  // connection key -> peer address seen
  int ups_ = 0;
  int downs_ = 0;
};

// A client of the library as the subcommands run it: the manager with a
// notice processor (codes 12, 13) and an answering processor (CMD_TEST_ECHO).
// The processors outlive close(), which the destructor calls.
class ClientSession {
 public:
  ClientSession(bool printNotices, bool verbose);
  ~ClientSession() { Close(); }
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  // Starts the client with receivers (from the database when fromDatabase).
  // "" or an error.
  std::string Start(int procId, const std::vector<Endpoint>& receivers, bool fromDatabase);
  void Close();

  Orvo_Com_Mgr* const mgr;
  NoticeProcessor notices;
  AnsweringProcessor answers;

 private:
  bool closed_ = false;
};

// "ADDR:PORT" of the connection key in the manager's table, "" when absent.
std::string PeerOf(const std::string& key);

// Prints one line per peer the allow list refused since the last call
// (serve), with the latest address; returns false (for WaitForStopOr).
bool PrintRefusals();

// Ends the process with code rc without the manager's close, for a command
// whose work is done: every request has its answer or its failure, and the
// caller waited (wait_sent) for its one-way frames to be written. close would
// first sleep 3 seconds so that the event loop can leave, then stop every
// thread; none of that changes what reached a peer once the frames are in the
// kernel's socket buffers, which the kernel still sends after the process ends.
// What would be lost is the buffered output: the ACE log and the run log are
// written out (ZephComFlushLogs) and every stdio stream flushed first; the
// status socket, which close would remove, is removed.
[[noreturn]] void EndWithoutClose(int rc);
// Notes the status socket that the started manager serves (call on the
// thread that started it, right after the start), so that RemoveStatusSocket
// needs no call into the manager: it may run on the signal thread.
void NoteStatusSocket();
// Removes the status socket noted, if any.
void RemoveStatusSocket();

// Makes sure a root directory is set: ORVO, or $HOME/.zephcom (created).
void EnsureRoot();
// Sets the root (EnsureRoot) and checks that the subcommand can use it: a
// reader's root must be a directory that exists (nothing is created); a
// writer's is made when missing and must be a writable directory, where
// var/run/ and var/logs/runlog/ are made. false with the reason otherwise.
bool PrepareRoot(RootUse use, std::string& error);
// The run-log file of this process as the library names it: a client's is
// <root>/var/logs/runlog/OrvoComLog_p<procId>_r0_runlog.log, a server's ends in
// _r<trap id>. For the messages that send the user there.
std::string RunLogPath(int procId, int trapId);

}  // namespace zephcom

#endif
