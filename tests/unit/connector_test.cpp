// The connect, cancel and retry primitives and the outbound connection id,
// on a manager that was never started (its reactor exists, nothing runs it).
#include <gtest/gtest.h>

#include <ace/Timer_Queue.h>

#include <cstring>
#include <string>

#include "test_support.h"
#include "zeph_com_connector_svc_handler.h"
#include "zeph_com_mgr.h"

namespace {

// Tests the outbound side of the manager: building connection ids, arming the reconnect timer,
// finding out whether a key is in use and starting a connect. manager() sets the local process id
// before any handler is made, because MakeConnectionID puts it into the id. With no event loop
// running, an armed timer stays in the reactor's queue, where the tests can inspect it.
constexpr int kProc = 55;

Orvo_Com_Mgr* manager() {
  Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
  mgr->InitEnv(kProc);
  return mgr;
}

Orvo_Connector_Svc_Handler* receiver_handler(int id, const char* ip, int port) {
  const ConnectionID cid = Orvo_Connector_Svc_Handler::MakeConnectionID(id, ip, port);
  return new Orvo_Connector_Svc_Handler(port, ip, 0, cid);
}

// Seconds until the reactor's earliest timer.
double seconds_to_earliest_timer() {
  // Needs at least one armed timer, since the earliest time of an empty queue means nothing.
  ACE_Timer_Queue* timers = Orvo_Alm_Reactor::Instance()->GetReactor()->timer_queue();
  // The current time is taken from the queue itself so that both values come from the same clock.
  const ACE_Time_Value left = timers->earliest_time() - timers->gettimeofday();
  return left.sec() + left.usec() / 1e6;
}

TEST(Connector, OutboundConnectionId) {
  manager();
  const std::string longIp(200, '1');
  struct Case {
    int id;
    std::string ip;
    int port;
    std::string expectIp;
  } cases[] = {{7, "127.0.0.1", 9000, "127.0.0.1"}, {65535, longIp, 1, longIp.substr(0, 127)}};
  // The second case passes 200 characters and gets 127 back: an address that is too long is cut
  // and still ends properly.
  for (const Case& c : cases) {
    const ConnectionID id = Orvo_Connector_Svc_Handler::MakeConnectionID(c.id, c.ip.c_str(), c.port);
    EXPECT_EQ(id.iLocalProcID, kProc) << c.id;
    EXPECT_EQ(id.iRemoteProcID, TRAP_RECEIVER_PROC_ID) << c.id;
    EXPECT_EQ(id.iTrapReceiverID, c.id);
    EXPECT_EQ(id.bRegConnOK, 0);
    EXPECT_EQ(std::string(id.strRemoteProcIP), c.expectIp) << c.id;
    EXPECT_EQ(id.iRemoteLstPort, c.port);
    EXPECT_EQ(ZephComConnectionKey(id), "#55_10000_" + std::to_string(c.id));
  }
}

TEST(Connector, ReinitiateArmsNothingWhileTheManagerCloses) {
  Orvo_Com_Mgr* mgr = manager();
  Orvo_Connector_Svc_Handler* handler = receiver_handler(3, "127.0.0.1", zt::free_port());
  handler->state(Orvo_Svc_Handler::SVC_STATE_EXIT);
  // Returns 0 even though no timer is armed, so callers cannot tell from the result; the id of -1
  // and the empty queue show it.
  EXPECT_EQ(mgr->reinitiate_connection_timer(handler), 0);
  EXPECT_EQ(handler->reconnect_timer_id(), -1);
  EXPECT_TRUE(Orvo_Alm_Reactor::Instance()->GetReactor()->timer_queue()->is_empty());
  delete handler;
}

TEST(Connector, ReinitiateArmsOneShotAfterTheHandlersTimeout) {
  ::unsetenv("ZEPHCOM_TIME_SCALE");
  Orvo_Com_Mgr* mgr = manager();
  Orvo_Connector_Svc_Handler* handler = receiver_handler(3, "127.0.0.1", zt::free_port());
  // Two different values show that the delay is taken from the handler and is not fixed.
  for (int timeout : {10, 20}) {
    handler->setTimeout(timeout);
    ASSERT_EQ(mgr->reinitiate_connection_timer(handler), 0);
    ASSERT_NE(handler->reconnect_timer_id(), -1);
    const double left = seconds_to_earliest_timer();
    // Allows up to a second to pass between arming the timer and reading it.
    EXPECT_GT(left, timeout - 1.0) << timeout;
    EXPECT_LE(left, timeout + 0.01) << timeout;
    // Without this the 10-second timer would still be the earliest in the 20-second round, and a
    // timer for a deleted handler would remain at the end.
    Orvo_Alm_Reactor::Instance()->GetReactor()->cancel_timer(handler->reconnect_timer_id(), nullptr, 1);
    // Cancelling directly at the reactor does not change the id the handler keeps, so it is reset
    // by hand.
    handler->reconnect_timer_id(-1);
  }
  delete handler;
}

TEST(Connector, InUseIsDecidedByTheKeyOnly) {
  Orvo_Com_Mgr* mgr = manager();
  zt::RunLogCapture log;
  EXPECT_EQ(mgr->ConnectorSvcHandlerInUse(nullptr), 0);
  EXPECT_TRUE(log.wait_contains("ConnectorSvcHandlerInUse(), input NULL"));

  const int port = zt::free_port();
  Orvo_Connector_Svc_Handler* stored = receiver_handler(4, "127.0.0.1", port);
  Orvo_Connector_Svc_Handler* other = receiver_handler(4, "127.0.0.2", port + 1);
  // Having a key is not enough: the answer is 0 until a handler is entered under it.
  EXPECT_EQ(mgr->ConnectorSvcHandlerInUse(stored), 0);
  ASSERT_EQ(mgr->AddConnectionDirect(stored->conn_id(), stored), 0);
  EXPECT_EQ(mgr->ConnectorSvcHandlerInUse(stored), 1);
  EXPECT_EQ(mgr->ConnectorSvcHandlerInUse(other), 1) << "same key, another handler object";
  delete other;
}

TEST(Connector, ConnectToAPortWithoutListener) {
  Orvo_Com_Mgr* mgr = manager();
  zt::RunLogCapture log;
  Orvo_Connector_Svc_Handler* handler = receiver_handler(5, "127.0.0.1", zt::free_port());
  ASSERT_EQ(mgr->AddConnectionDirect(handler->conn_id(), handler), 0);
  const int result = mgr->asynch_connection(handler);
  EXPECT_TRUE(log.wait_contains("asynch_connection(), do connect!"));
  // A connect to a closed local port may fail at once or be left pending, so both results are
  // accepted, but state and log line must agree with the one returned.
  if (result == 0) {
    EXPECT_EQ(handler->state(), Orvo_Svc_Handler::SVC_STATE_CONNECTING);
    EXPECT_TRUE(log.wait_contains("Orvo_Connector::do_connect(),  connecting"));
  } else {
    EXPECT_EQ(handler->state(), Orvo_Svc_Handler::SVC_STATE_FAILED);
    EXPECT_TRUE(log.wait_contains("Orvo_Connector::do_connect(),  failed"));
  }
}

}  // namespace
