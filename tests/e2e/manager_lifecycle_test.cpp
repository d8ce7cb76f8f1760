// The manager's lifecycle: start, the event loop, close, the accessors, the
// debug start-up naming and the process-wide exit flag. Every test runs in a
// process of its own.
#include <gtest/gtest.h>

#include <ace/Dev_Poll_Reactor.h>
#include <ace/OS_NS_sys_time.h>
#include <ace/Timer_Heap.h>
#include <ace/Timer_Queue.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "zeph_com_diag.h"
#include "zeph_com_mgr.h"
#include "zeph_com_systype.h"

namespace {

using Clock = std::chrono::steady_clock;

// Divides the library's waits by 20: 3 s become 150 ms and the 180 s system timer 9 s. Call it
// before the manager is started, as the time limits in the tests below count on it.
void fast_time() { ::setenv("ZEPHCOM_TIME_SCALE", "20", 1); }

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The periods of the reactor's timers that belong to a ZephComSysHandle and
// carry the value 11.
std::vector<ACE_Time_Value> system_timer_periods() {
  // The reactor's queue is a timer heap; its lock keeps the loop off it meanwhile.
  ACE_Timer_Heap* queue =
      dynamic_cast<ACE_Timer_Heap*>(Orvo_Alm_Reactor::Instance()->GetReactor()->timer_queue());
  std::vector<ACE_Time_Value> periods;
  if (queue == nullptr) {
    ADD_FAILURE() << "the reactor's timer queue is not a timer heap";
    return periods;
  }
  // The macro returns the still empty list if the lock cannot be taken. Otherwise the lock is held
  // until the function returns, which covers the whole walk, since the loop thread may change the
  // heap.
  ACE_GUARD_RETURN(ACE_SYNCH_RECURSIVE_MUTEX, hold, queue->mutex(), periods);
  for (ACE_Timer_Queue_Iterator& it = queue->iter(); !it.isdone(); it.next()) {
    ACE_Timer_Node_T<ACE_Event_Handler*>* node = it.item();
    // The value is a plain number stored in a pointer, so it is compared as one. The cast on the
    // handler then rules out a timer of another class that happens to carry 11 as well.
    if (node->get_act() == reinterpret_cast<const void*>(11) &&
        dynamic_cast<ZephComSysHandle*>(node->get_type()) != nullptr)
      periods.push_back(node->get_interval());
  }
  return periods;
}

std::string listen_text(Orvo_Com_Mgr* mgr) {
  char text[256] = {0};
  // The last argument asks ACE for the numeric address instead of a host name, so the text does
  // not depend on name lookup.
  mgr->get_listen_addr().addr_to_string(text, sizeof text, 1);
  return text;
}

TEST(ManagerLifecycle, AddressRulesOfStartServer) {
  // Without a root the debug start-up fails after the address is stored, so
  // each case can be checked in one process without starting anything.
  ::unsetenv("ORVO");
  Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
  struct Case {
    const char* ip;
    const char* listen;
  } cases[] = {
      {"127.0.0.1", "0.0.0.0:5000"},
      {"0:0:0:0:0:0:0:1", "[::]:5000"},
      {"10.0.0.1", "10.0.0.1:5000"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(mgr->startServer(4, c.ip, 5000), -1) << c.ip;
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Get $ORVO fail!"), std::string::npos) << c.ip;
    EXPECT_NE(out.find("startServer::OrvoComInitDebug return false, InitEnv fail!\n"),
              std::string::npos)
        << c.ip;
    // The start returned -1, yet address, port, receiver id and service type keep what was passed
    // in. A failed start therefore does not roll these back.
    EXPECT_EQ(listen_text(mgr), c.listen) << c.ip;
    EXPECT_EQ(mgr->get_listen_port(), 5000);
    EXPECT_EQ(mgr->get_trap_r_id(), 4);
    EXPECT_EQ(mgr->get_local_service_type(), SERVICE_TYPE_SERVER);
  }
  EXPECT_EQ(ZephComIsExit(), 0);
}

TEST(ManagerLifecycle, ClientStartsAndClosesTwice) {
  fast_time();
  zt::TempRoot root;
  zt::RunLogCapture log;
  Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
  EXPECT_EQ(mgr->get_local_service_type(), SERVICE_TYPE_CLIENT);
  EXPECT_EQ(mgr->get_trap_r_id(), 0);
  EXPECT_EQ(mgr->InitEnv(7), 0);
  EXPECT_EQ(mgr->get_local_proc_id(), 7);
  EXPECT_EQ(mgr->ExitActiveThread(), 0);
  ASSERT_NE(mgr->get_thread_mgr(), nullptr);

  // The capture spans both the start and the wait for the log line, because the loop's thread
  // writes its greeting to stdout as well as to the run log.
  testing::internal::CaptureStdout();
  ASSERT_EQ(mgr->startClient(false), 0);
  EXPECT_TRUE(log.wait_contains("Orvo_Com_Mgr::StartEventLoop: begin thread(0x"));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Orvo_Com_Mgr::StartEventLoop: begin thread(0x"), std::string::npos);
  EXPECT_EQ(mgr->get_local_service_type(), SERVICE_TYPE_CLIENT);
  EXPECT_EQ(mgr->get_trap_r_id(), 0);
  // The stem joins the prefix, the process id after "p" and the receiver id after "r". InitEnv(7)
  // and a client's receiver id of 0 give "OrvoComLog_p7_r0_".
  EXPECT_STREQ(g_pComLogFileName, "OrvoComLog_p7_r0_");
  EXPECT_STREQ(g_pComRootPath, root.path().c_str());

  auto started = Clock::now();
  EXPECT_EQ(mgr->close(0), 0);
  auto took = Clock::now() - started;
  // The scaled 3-second wait, then the event loop's exit within its 1-second poll.
  EXPECT_GE(took, std::chrono::milliseconds(140));
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_EQ(ZephComIsExit(), 1);
  EXPECT_EQ(mgr->get_thread_mgr(), nullptr);
  std::string text = log.text();
  EXPECT_NE(text.find("Out thread(0x"), std::string::npos);
  EXPECT_NE(text.find("[Thread Start] threadID = 0x"), std::string::npos);
  EXPECT_NE(text.find("[Thread Exit] threadID = 0x"), std::string::npos);
  EXPECT_NE(text.find("Orvo_Com_Mgr::close finish"), std::string::npos);

  // Positions in the log stand for order in time. A missing start line would give npos, the
  // largest size_t, and so fail the first comparison too.
  const size_t start = text.find("Orvo_Com_Mgr::close start");
  const size_t wait = text.find("Orvo_Com_Mgr::close m_pComThdMgr->wait");
  const size_t finish = text.find("Orvo_Com_Mgr::close finish");
  ASSERT_NE(wait, std::string::npos);
  EXPECT_LT(start, wait);
  EXPECT_LT(wait, finish);

  // A second close goes through the first steps again, then finds no thread manager.
  EXPECT_EQ(mgr->close(0), -1);
  EXPECT_TRUE(log.wait_contains("m_pComThdMgr is NULL."));
  text = log.text();
  EXPECT_EQ(count_of(text, "Orvo_Com_Mgr::close start"), 2u);
  EXPECT_EQ(count_of(text, "Orvo_Com_Mgr::close m_pComThdMgr->wait"), 1u);
  EXPECT_EQ(count_of(text, "Orvo_Com_Mgr::close finish"), 1u);
  // Closing is final for this instance: with its thread manager gone, it can be started neither as
  // a client nor as a server.
  EXPECT_EQ(mgr->startClient(false), -1);
  EXPECT_EQ(mgr->startServer(1, "127.0.0.1", zt::free_port()), -1);
}

TEST(ManagerLifecycle, ServerStemAndTrapId) {
  fast_time();
  zt::TempRoot root;
  Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
  mgr->InitEnv(3);
  ASSERT_EQ(mgr->startServer(2, "127.0.0.1", zt::free_port()), 0);
  EXPECT_EQ(mgr->get_trap_r_id(), 2);
  EXPECT_EQ(mgr->get_local_service_type(), SERVICE_TYPE_SERVER);
  // Here both numbers differ from the client's: process 3 and receiver id 2, the first argument of
  // startServer, give "_p3_r2_".
  EXPECT_STREQ(g_pComLogFileName, "OrvoComLog_p3_r2_");
  EXPECT_EQ(mgr->close(0), 0);
}

TEST(ManagerLifecycle, LogNamePrefixRules) {
  zt::TempRoot root;
  Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
  mgr->InitEnv(12);
  // An empty prefix is refused and leaves the default in place, so a caller that ignores the -1
  // still gets a usable name.
  EXPECT_EQ(mgr->InitLogName(""), -1);
  EXPECT_EQ(g_strLogNamePrefix, "OrvoComLog");

  const std::string long_prefix(300, 'x');
  EXPECT_EQ(mgr->InitLogName(long_prefix), 0);
  // OrvoComInitDebug reports success with 1, unlike the manager's methods, which use 0. The
  // 300-character prefix is cut to 255, so the stem is made of prefix characters alone.
  EXPECT_EQ(OrvoComInitDebug(0), 1);
  EXPECT_EQ(std::strlen(g_pComLogFileName), 255u);
  EXPECT_EQ(std::string(g_pComLogFileName), long_prefix.substr(0, 255));

  // Already initialised: a later prefix or release changes nothing.
  EXPECT_EQ(mgr->InitLogName("Other"), 0);
  OrvoComReleaseDebug();
  EXPECT_EQ(OrvoComInitDebug(5), 1);
  EXPECT_EQ(std::string(g_pComLogFileName), long_prefix.substr(0, 255));
}

TEST(ManagerLifecycle, DefaultStemWithProcId) {
  zt::TempRoot root;
  // This needs a process in which the debug start-up has not run yet, since the first stem built
  // is the one that stays.
  Orvo_Com_Mgr::Instance()->InitEnv(12);
  EXPECT_EQ(Orvo_Com_Mgr::Instance()->InitLogName(""), -1);
  EXPECT_EQ(OrvoComInitDebug(0), 1);
  EXPECT_STREQ(g_pComLogFileName, "OrvoComLog_p12_r0_");
}

TEST(ManagerLifecycle, ThreadInfoLines) {
  zt::TempRoot root;
  zt::RunLogCapture log;
  EXPECT_EQ(RunLogThreadInfo(nullptr, 1, THREAD_START), -1);
  EXPECT_EQ(RunLogThreadInfo(nullptr, 1, THREAD_EXIT), -1);
  // The null file name is an error just for the start and exit states. With a status outside those
  // two the call returns 0 despite it.
  EXPECT_EQ(RunLogThreadInfo(nullptr, 1, static_cast<THREAD_STATUS>(0)), 0);
  EXPECT_EQ(RunLogThreadInfo(nullptr, 1, static_cast<THREAD_STATUS>(3)), 0);
  EXPECT_EQ(RunLogThreadInfo(__FILE__, __LINE__, THREAD_START), 0);
  EXPECT_TRUE(log.wait_contains("[Thread Start] threadID = 0x"));
  // The text must be written as it stands. Were it used as a printf format, %s and %n would read
  // arguments that do not match them, which is undefined behaviour.
  ZephComRunLog("literal %d %s %n stays", 0, 1);
  EXPECT_TRUE(log.wait_contains("literal %d %s %n stays"));
}

TEST(ManagerLifecycle, SysHandleAndExitFlag) {
  ZephComSysHandle handle;
  EXPECT_EQ(handle.timer_id_, -1);
  handle.timer_id_ = 42;
  // Both the copy constructor and the assignment must carry timer_id_ over. The value 42 tells a
  // real copy from a fresh handle, which starts at -1.
  ZephComSysHandle copy(handle);
  EXPECT_EQ(copy.timer_id_, 42);
  ZephComSysHandle assigned;
  assigned = copy;
  EXPECT_EQ(assigned.timer_id_, 42);
  EXPECT_EQ(handle.Init(), 1);
  EXPECT_EQ(handle.handle_timeout(ACE_Time_Value::zero, nullptr), 0);
  // Signal 15 is tried before 2 because the exit flag stays set once raised. In the other order
  // the check for 0 could not show that SIGTERM leaves it alone.
  EXPECT_EQ(handle.handle_signal(15, nullptr, nullptr), 0);
  EXPECT_EQ(ZephComIsExit(), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(handle.handle_signal(2, nullptr, nullptr), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "get a sigin in ZephComSysHandle::handle_signal.\n");
  EXPECT_EQ(ZephComIsExit(), 1);
}

TEST(ManagerLifecycle, DestroyAndRecreateKeepsTheExitFlag) {
  Orvo_Com_Mgr::Destroy();  // no instance: nothing happens
  Orvo_Com_Mgr* first = Orvo_Com_Mgr::Instance();
  EXPECT_EQ(Orvo_Com_Mgr::Instance(), first);
  first->InitEnv(9);
  ZephComSetExitFlag();
  // Setting the flag again is harmless. It belongs to the process and not to the manager, so it
  // survives the Destroy that follows.
  ZephComSetExitFlag();
  // From here on first points to a deleted object and must not be used. The next Instance call
  // builds a new manager, with the client default and a thread manager of its own.
  Orvo_Com_Mgr::Destroy();
  Orvo_Com_Mgr* second = Orvo_Com_Mgr::Instance();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->get_local_service_type(), SERVICE_TYPE_CLIENT);
  EXPECT_NE(second->get_thread_mgr(), nullptr);
  EXPECT_EQ(ZephComIsExit(), 1);
  EXPECT_EQ(second->get_message_id() >= 0, true);
  Orvo_Com_Mgr::Destroy();
}

TEST(ManagerLifecycle, ReactorSingletonIsEpoll) {
  Orvo_Alm_Reactor* holder = Orvo_Alm_Reactor::Instance();
  EXPECT_EQ(Orvo_Alm_Reactor::Instance(), holder);
  ACE_Reactor* reactor = holder->GetReactor();
  ASSERT_NE(reactor, nullptr);
  EXPECT_NE(dynamic_cast<ACE_Dev_Poll_Reactor*>(reactor->implementation()), nullptr);
  // Timers run on the monotonic clock, not on the wall clock.
  ACE_Time_Value mono = reactor->timer_queue()->gettimeofday();
  // The monotonic clock usually counts from boot and the wall clock from 1970. A gap of a million
  // seconds, about eleven and a half days, is far more than clock drift could explain.
  EXPECT_LT(mono.sec(), ACE_OS::gettimeofday().sec() - 1000000);
  Orvo_Alm_Reactor::Destroy();
}

TEST(ManagerLifecycle, ClientWithoutRootSpawnsNothingAndALaterStartTriesAgain) {
  fast_time();
  ::unsetenv("ORVO");
  Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
  mgr->InitEnv(7);
  testing::internal::CaptureStdout();
  EXPECT_EQ(mgr->startClient(false), -1);
  // The whole output is compared, so the two messages must follow each other with no newline
  // between them. The second lacks the "startServer::" prefix that a server's failed start prints.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Get $ORVO fail!OrvoComInitDebug return false, InitEnv fail!\n");
  EXPECT_EQ(g_pComRootPath, nullptr);
  EXPECT_EQ(g_pComLogFileName, nullptr);
  ASSERT_NE(mgr->get_thread_mgr(), nullptr);
  // The failure comes before the event loop's thread is spawned. The thread manager itself
  // survives, unlike after close, which is what lets the later start succeed.
  EXPECT_EQ(mgr->get_thread_mgr()->count_threads(), 0u);

  // Nothing was kept, so the next start runs the debug start-up again.
  zt::TempRoot root;
  zt::RunLogCapture log;
  ASSERT_EQ(mgr->startClient(false), 0);
  EXPECT_STREQ(g_pComLogFileName, "OrvoComLog_p7_r0_");
  EXPECT_TRUE(log.wait_contains("Orvo_Com_Mgr::StartEventLoop: begin thread(0x"));
  EXPECT_EQ(mgr->close(0), 0);
}

TEST(ManagerLifecycle, EventLoopArmsThePeriodicSystemTimerAndRemovesIt) {
  ::setenv("ZEPHCOM_TIME_SCALE", "1000", 1);  // 180 s become 180 ms
  zt::TempRoot root;
  zt::RunLogCapture log;
  Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
  mgr->InitEnv(1);
  ASSERT_EQ(mgr->startClient(false), 0);
  // The timer is armed by the loop's own thread some time after startClient returns, so the test
  // has to poll for it.
  ASSERT_TRUE(zt::wait_for([] { return !system_timer_periods().empty(); }));
  std::vector<ACE_Time_Value> periods = system_timer_periods();
  ASSERT_EQ(periods.size(), 1u);
  // ACE_Time_Value takes seconds and microseconds: 180 s / 1000 = 180 ms, which is 0 s and 180000
  // µs.
  EXPECT_EQ(periods[0], ACE_Time_Value(0, 180000));
  EXPECT_EQ(mgr->close(0), 0);
  EXPECT_TRUE(system_timer_periods().empty());
  // No waiting is needed here: close has already waited for the loop's thread, so its last line is
  // in the log.
  EXPECT_TRUE(log.contains("Out thread(0x"));
}

TEST(ManagerLifecycle, SigintThroughARegisteredSysHandleStopsTheEventLoop) {
  fast_time();  // the system timer is 9 s away: only the 1-second wake sees the flag
  zt::TempRoot root;
  zt::RunLogCapture log;
  Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
  mgr->InitEnv(2);
  ASSERT_EQ(mgr->startClient(false), 0);
  ASSERT_TRUE(log.wait_contains("Orvo_Com_Mgr::StartEventLoop: begin thread(0x"));
  // Let the loop settle in its wait with nothing to do.
  ASSERT_TRUE(zt::wait_for([] { return !system_timer_periods().empty(); }));

  // The reactor keeps a pointer to the handler, so the object must outlive its registration. Being
  // static, it does so even if a failed assertion leaves the test before remove_handler.
  static ZephComSysHandle host_handle;  // the host's own, registered for SIGINT
  ACE_Reactor* reactor = Orvo_Alm_Reactor::Instance()->GetReactor();
  ASSERT_EQ(reactor->register_handler(SIGINT, &host_handle), 0);
  testing::internal::CaptureStdout();
  const auto raised = Clock::now();
  ::raise(SIGINT);
  // raise returns after the signal handler has run in this thread, so the message is already
  // captured and the flag already set.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "get a sigin in ZephComSysHandle::handle_signal.\n");
  EXPECT_EQ(ZephComIsExit(), 1);
  ASSERT_TRUE(log.wait_contains("Out thread(0x"));
  // Four seconds leave room for the 1-second wake but lie well under the 9 s of the system timer,
  // so a loop that waits for the timer fails here.
  EXPECT_LT(Clock::now() - raised, std::chrono::seconds(4));
  // With a null disposition ACE restores the default action for SIGINT, and host_handle is no
  // longer called.
  reactor->remove_handler(SIGINT, static_cast<ACE_Sig_Action*>(nullptr));
  EXPECT_EQ(mgr->close(0), 0);
}

TEST(ManagerLifecycle, ExitOrderEndsTheLoopWhileHandlersStayUntilClose) {
  ::setenv("ZEPHCOM_TIME_SCALE", "100", 1);
  zt::TempRoot root;
  zt::RunLogCapture log;
  Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
  mgr->InitEnv(10000);
  const int port = zt::free_port();
  ASSERT_EQ(mgr->startServer(1, "127.0.0.1", port), 0);
  ASSERT_TRUE(log.wait_contains("init_acceptor,accepting succeed!"));
  zt::RawPeer peer;
  ASSERT_TRUE(peer.connect("127.0.0.1", port));
  ASSERT_TRUE(peer.register_as(7));
  // Counts the connections the manager lists. It asks afresh on each call, so it serves both the
  // polling below and the check after the loop has ended.
  auto table_size = [mgr] {
    std::list<ConnIDQueueSate> states;
    mgr->get_conn_queue_state(states);
    return states.size();
  };
  ASSERT_TRUE(zt::wait_for([&] { return table_size() == 1; }));

  // The order is addressed like an ordinary frame: from 7, the id the peer registered, to 10000,
  // the server's process id, with the receiver id 1 given to startServer. Its body is one zero
  // byte, not empty.
  zt::RawFrame exit_order;
  exit_order.send = 7;
  exit_order.recv = 10000;
  exit_order.cmd = CMD_EXIT;
  exit_order.trap = 1;
  exit_order.body = std::string(1, '\0');
  ASSERT_TRUE(peer.send_frame(exit_order));
  ASSERT_TRUE(log.wait_contains("Out thread(0x"));
  EXPECT_EQ(ZephComIsExit(), 1);
  // The loop has ended, yet the connection is neither dropped nor closed.
  EXPECT_FALSE(peer.wait_closed(std::chrono::milliseconds(300)));
  EXPECT_EQ(table_size(), 1u);
  // close must also work when the loop ended on its own. It still returns 0, and clearing up the
  // remaining connection is left to it.
  EXPECT_EQ(mgr->close(0), 0);
}

TEST(ManagerLifecycle, ConcurrentFirstCallsBuildOneManagerAndOneReactor) {
  // The threads spin on this flag until all eight have been created, so that their first calls to
  // Instance fall as close together as possible.
  std::atomic<bool> go{false};
  std::vector<Orvo_Com_Mgr*> managers(8, nullptr);
  std::vector<Orvo_Alm_Reactor*> reactors(8, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      // Each thread writes just its own slot of a vector sized beforehand, so no lock is needed,
      // and join makes the results visible to the checks.
      managers[i] = Orvo_Com_Mgr::Instance();
      reactors[i] = Orvo_Alm_Reactor::Instance();
    });
  go = true;
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < 8; ++i) {
    // Comparing each slot with one later call also proves the eight equal to one another. A second
    // object built in a race would show up as a different pointer.
    EXPECT_EQ(managers[i], Orvo_Com_Mgr::Instance()) << i;
    EXPECT_EQ(reactors[i], Orvo_Alm_Reactor::Instance()) << i;
  }
  Orvo_Com_Mgr::Destroy();
  Orvo_Alm_Reactor::Destroy();
}

}  // namespace
