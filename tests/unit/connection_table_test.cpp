// The connection table: adding with and without the duplicate check, the
// replacement rule, removal by handler and by socket, and the queue-state
// report in key order.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <list>
#include <string>

#include "handler_fixture.h"
#include "test_support.h"
#include "zeph_com_mgr.h"

namespace {

using zt::TestHandler;

// Checks the manager's table of handlers, whose key is made of the local process, remote process
// and trap receiver ids. AddConnectionCheck refuses a key that is taken unless the peer addresses
// allow a replacement, while AddConnectionDirect replaces and destroys a handler that is idle.
// DelRecordInConnnctionMap needs both key and handler object to match, and DelConnection goes by
// socket. The table belongs to the shared manager instance, so tests remove their entries before
// deleting the handlers; otherwise it would hold pointers to freed objects.
ConnectionID make_id(int local, int remote, int trap, int reg = 0, const char* ip = "",
                     int port = 0) {
  ConnectionID id;
  // Zeroing first also ends the address text: strncpy below copies at most one byte less than the
  // buffer holds, so the last byte stays 0.
  std::memset(&id, 0, sizeof id);
  id.iLocalProcID = local;
  id.iRemoteProcID = remote;
  id.iTrapReceiverID = trap;
  id.bRegConnOK = reg;
  std::strncpy(id.strRemoteProcIP, ip, sizeof id.strRemoteProcIP - 1);
  id.iRemoteLstPort = port;
  return id;
}

// A handler whose peer address is ip (the outbound constructor takes it).
TestHandler* handler_from(const char* ip, const ConnectionID& id) {
  return new TestHandler(6000, ip, 0, id);
}

std::list<std::string> keys_of(Orvo_Com_Mgr* mgr) {
  std::list<ConnIDQueueSate> states;
  mgr->get_conn_queue_state(states);
  std::list<std::string> keys;
  // Keys are rebuilt from the reported ids in the order of the report, so comparing this list
  // checks the order as well as the contents.
  for (const auto& s : states) keys.push_back(ZephComConnectionKey(s.sConnID));
  return keys;
}

// Sets the manager's listen address the way startServer does; without a
// root the start itself fails right after, so nothing is spawned.
void set_listen_ip(Orvo_Com_Mgr* mgr, const char* ip) {
  ::unsetenv("ORVO");
  testing::internal::CaptureStdout();
  // The result is ignored because the start is meant to fail; only the address it leaves in the
  // manager matters here.
  mgr->startServer(1, ip, 5000);
  testing::internal::GetCapturedStdout();
}

TEST(ConnectionTable, CheckReplacesOnlyANewPeerAtTheListenIp) {
  zt::RunLogCapture log;
  Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
  struct Case {
    const char* name;
    const char* listen;
    const char* old_ip;
    const char* new_ip;
    int result;
  } cases[] = {
      {"new at listen ip, old elsewhere", "127.0.0.5", "10.0.0.1", "127.0.0.5", 0},
      {"both at the same ip", "127.0.0.5", "127.0.0.5", "127.0.0.5", -1},
      {"new not at listen ip", "127.0.0.5", "10.0.0.1", "10.0.0.2", -1},
      {"listen on any address never matches", "127.0.0.1", "10.0.0.1", "127.0.0.1", -1},
      // IPv6 addresses are compared whole, not cut at their first ':'.
      {"IPv6 new at listen ip, old elsewhere", "::1", "2001:db8::7", "::1", 0},
      {"IPv6 both at the same ip", "::1", "::1", "::1", -1},
      {"IPv6 new not at listen ip", "::1", "2001:db8::7", "2001:db8::8", -1},
      {"IPv6 old differs from new in a later group only", "2001:db8::1", "2001:db8::2",
       "2001:db8::1", 0},
      // An IPv4 peer seen through an IPv6 socket is the same host.
      {"IPv4-mapped new at the IPv4 listen ip", "127.0.0.5", "10.0.0.1", "::ffff:127.0.0.5", 0},
  };
  // Each case gets its own local id and so its own key, which lets the log checks below point at
  // one case: #2_7_1 belongs to the second row.
  int local = 1;
  for (const Case& c : cases) {
    set_listen_ip(mgr, c.listen);
    const ConnectionID id = make_id(local, 7, 1, 1);
    TestHandler* old_handler = handler_from(c.old_ip, id);
    TestHandler* new_handler = handler_from(c.new_ip, id);
    // The key is free at this point, so the first handler enters whatever its address is.
    ASSERT_EQ(mgr->AddConnectionCheck(id, old_handler), 0) << c.name;
    EXPECT_EQ(mgr->AddConnectionCheck(id, new_handler), c.result) << c.name;

    Orvo_Svc_Handler* kept = c.result == 0 ? new_handler : old_handler;
    Orvo_Svc_Handler* other = c.result == 0 ? old_handler : new_handler;
    // The handler that lost the key is alive and cannot remove the entry.
    EXPECT_EQ(mgr->DelRecordInConnnctionMap(other), -1) << c.name;
    EXPECT_EQ(keys_of(mgr).size(), 1u) << c.name;
    EXPECT_EQ(mgr->DelRecordInConnnctionMap(kept), 0) << c.name;
    EXPECT_TRUE(keys_of(mgr).empty()) << c.name;
    // Unlike AddConnectionDirect, the checked add does not destroy the handler it displaces, so
    // both are still the test's to delete.
    delete old_handler;
    delete new_handler;
    ++local;
  }
  const std::string text = log.text();
  EXPECT_NE(text.find("Orvo_Com_Mgr::AddConnectionCheck:strLocalIPAddr = 127.0.0.5, "
                      "strNewRemoteIPAddr = 127.0.0.5, strOldRemoteAddr = 10.0.0.1 "),
            std::string::npos);
  EXPECT_NE(text.find("Orvo_Com_Mgr::AddConnectionCheck:strLocalIPAddr = [::1], "
                      "strNewRemoteIPAddr = [::1], strOldRemoteAddr = [2001:db8::7] "),
            std::string::npos);
  // The text stops at 0x because the pointer value after it changes from run to run.
  EXPECT_NE(text.find("!!!Orvo_Com_Mgr::AddConnectionCheck:Delete old conn address:0x"),
            std::string::npos);
  EXPECT_NE(text.find("connection_map_ exist same ConnectionID:#2_7_1, AddConnection fail."),
            std::string::npos);
  EXPECT_NE(text.find("Orvo_Com_Mgr::DelRecordInConnnctionMap: find a exist conn:#1_7_1, "
                      "svc_handler not equal\n"),
            std::string::npos);
}

TEST(ConnectionTable, KeysIgnoreRegistrationFlagAddressAndPort) {
  Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
  set_listen_ip(mgr, "127.0.0.5");
  const ConnectionID first = make_id(3, 10000, 2, 0, "10.0.0.1", 100);
  const ConnectionID second = make_id(3, 10000, 2, 1, "10.0.0.2", 200);
  TestHandler* a = handler_from("10.0.0.1", first);
  TestHandler* b = handler_from("10.0.0.1", second);
  ASSERT_EQ(mgr->AddConnectionCheck(first, a), 0);
  EXPECT_EQ(mgr->AddConnectionCheck(second, b), -1);
  EXPECT_EQ(keys_of(mgr), std::list<std::string>{"#3_10000_2"});
  EXPECT_EQ(mgr->DelRecordInConnnctionMap(a), 0);
  delete a;
  delete b;
}

TEST(ConnectionTable, DirectReplacesAndDestroysTheOldHandler) {
  zt::RunLogCapture log;
  Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
  const ConnectionID id = make_id(3, 10000, 4);
  TestHandler* first = handler_from("10.0.0.1", id);
  TestHandler* second = handler_from("10.0.0.2", id);
  // The counter is shared by all TestHandler objects, so the test compares with its value before
  // the adds.
  const int destroyed = TestHandler::destroyed.load();
  EXPECT_EQ(mgr->AddConnectionDirect(id, first), 0);
  // This call destroys first, so the pointer must not be used from here on and is not deleted at
  // the end.
  EXPECT_EQ(mgr->AddConnectionDirect(id, second), 0);
  EXPECT_EQ(TestHandler::destroyed.load(), destroyed + 1);
  // The same handler again is kept, not destroyed.
  EXPECT_EQ(mgr->AddConnectionDirect(id, second), 0);
  EXPECT_EQ(TestHandler::destroyed.load(), destroyed + 1);
  EXPECT_EQ(keys_of(mgr), std::list<std::string>{"#3_10000_4"});
  EXPECT_EQ(mgr->DelRecordInConnnctionMap(second), 0);
  EXPECT_TRUE(log.wait_contains("!!!Orvo_Com_Mgr::AddConnectionDirect:Connect::#3_10000_4 address:0x"));
  EXPECT_TRUE(log.wait_contains("DelRecordInConnnctionMap: find a exist conn:#3_10000_4, delete it\n"));
  delete second;
}

// A handler that runs (opened, or held by someone else) is never destroyed
// by a second direct entry under its key (a second init_connector on a
// running client): the newcomer is refused and the table keeps the runner.
TEST(ConnectionTable, DirectRefusesToDisplaceARunningHandler) {
  Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
  const ConnectionID id = make_id(3, 10000, 5);
  TestHandler* running = handler_from("127.0.0.1", id);
  zt::RawPeer far;
  int near = -1;
  ASSERT_TRUE(zt::tcp_pair(near, far));
  // Opening the handler on a connected socket is what makes it count as running.
  ASSERT_EQ(running->open_on(near), 0);
  TestHandler* held = handler_from("127.0.0.1", make_id(3, 10000, 6));
  // This handler is never opened, so the extra reference alone has to protect it.
  held->add_ref();  // as a sender holds a handler it found in the table
  const int destroyed = TestHandler::destroyed.load();

  EXPECT_EQ(mgr->AddConnectionDirect(id, running), 0);
  TestHandler* newcomer = handler_from("127.0.0.1", id);
  // A refused newcomer stays with the caller, which is why the test deletes it below.
  EXPECT_EQ(mgr->AddConnectionDirect(id, newcomer), -1);
  EXPECT_EQ(mgr->AddConnectionDirect(make_id(3, 10000, 6), held), 0);
  TestHandler* second = handler_from("127.0.0.1", make_id(3, 10000, 6));
  EXPECT_EQ(mgr->AddConnectionDirect(make_id(3, 10000, 6), second), -1);
  // Covers both refusals at once: neither the handlers in the table nor the newcomers were
  // destroyed.
  EXPECT_EQ(TestHandler::destroyed.load(), destroyed);
  EXPECT_EQ(keys_of(mgr), (std::list<std::string>{"#3_10000_5", "#3_10000_6"}));

  EXPECT_EQ(mgr->DelRecordInConnnctionMap(running), 0);
  EXPECT_EQ(mgr->DelRecordInConnnctionMap(held), 0);
  delete newcomer;
  delete second;
  delete held;
  // Opening registered the handler with the reactor, which would otherwise keep a pointer to a
  // deleted object. DONT_CALL stops the reactor from calling handle_close during the removal.
  Orvo_Alm_Reactor::Instance()->GetReactor()->remove_handler(
      running, ACE_Event_Handler::ALL_EVENTS_MASK | ACE_Event_Handler::DONT_CALL);
  delete running;
}

TEST(ConnectionTable, QueueStateFollowsKeyOrderAsTextAndAppends) {
  Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
  std::list<ConnIDQueueSate> states;
  mgr->get_conn_queue_state(states);
  EXPECT_TRUE(states.empty());

  ConnIDQueueSate before;
  std::memset(&before, 0, sizeof before);
  // A recognisable entry that must still be in front after both calls.
  before.sConnID.iLocalProcID = 99;
  states.push_back(before);
  mgr->get_conn_queue_state(states);
  EXPECT_EQ(states.size(), 1u);  // an empty table leaves the list as it was

  // Entered as 9, 10, 2 but reported as 10, 2, 9, so the order comes from the keys as text and not
  // from the order of entry.
  TestHandler* h9 = handler_from("10.0.0.9", make_id(1, 10000, 9, 0, "10.0.0.9", 9));
  TestHandler* h10 = handler_from("10.0.0.10", make_id(1, 10000, 10));
  TestHandler* h2 = handler_from("10.0.0.2", make_id(1, 10000, 2));
  mgr->AddConnectionDirect(h9->conn_id(), h9);
  mgr->AddConnectionDirect(h10->conn_id(), h10);
  mgr->AddConnectionDirect(h2->conn_id(), h2);
  // Set after the handler was entered, so the report has to read the flag from the handler when it
  // is called.
  h9->queue_full().store(1);

  mgr->get_conn_queue_state(states);
  ASSERT_EQ(states.size(), 4u);
  auto it = states.begin();
  EXPECT_EQ(it->sConnID.iLocalProcID, 99);
  ++it;
  EXPECT_EQ(ZephComConnectionKey(it->sConnID), "#1_10000_10");
  EXPECT_EQ(it->iQueueFullFlag, 0);
  ++it;
  EXPECT_EQ(ZephComConnectionKey(it->sConnID), "#1_10000_2");
  ++it;
  EXPECT_EQ(ZephComConnectionKey(it->sConnID), "#1_10000_9");
  EXPECT_EQ(it->iQueueFullFlag, 1);
  // Address and port are not part of the key, yet the report still carries them.
  EXPECT_STREQ(it->sConnID.strRemoteProcIP, "10.0.0.9");
  EXPECT_EQ(it->sConnID.iRemoteLstPort, 9);

  for (TestHandler* h : {h9, h10, h2}) {
    EXPECT_EQ(mgr->DelRecordInConnnctionMap(h), 0);
    delete h;
  }
}

TEST(ConnectionTable, DelConnectionMatchesBySocketHandle) {
  Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
  int pair_a[2], pair_b[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair_a), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair_b), 0);
  TestHandler* entered = handler_from("10.0.0.1", make_id(1, 7, 1));
  TestHandler* stranger = handler_from("10.0.0.2", make_id(1, 8, 1));
  // Has the same key as entered but no socket yet, which separates matching by socket from
  // matching by key.
  TestHandler* no_socket = handler_from("10.0.0.3", make_id(1, 7, 1));
  entered->peer().set_handle(pair_a[0]);
  stranger->peer().set_handle(pair_b[0]);
  mgr->AddConnectionDirect(entered->conn_id(), entered);

  EXPECT_EQ(mgr->DelConnection(no_socket), -1);
  // Returns 0 although nothing was removed, as the next check shows. A result of 0 is therefore no
  // proof that an entry was found; -1 is what a handler without a socket gets.
  EXPECT_EQ(mgr->DelConnection(stranger), 0);
  EXPECT_EQ(keys_of(mgr).size(), 1u);
  // Another object sharing the entered handler's socket removes the entry.
  no_socket->peer().set_handle(pair_a[0]);
  EXPECT_EQ(mgr->DelConnection(no_socket), 0);
  EXPECT_TRUE(keys_of(mgr).empty());
  // Two handlers hold the same descriptor at this point. Taking it back from one keeps both from
  // closing it when they are deleted.
  no_socket->peer().set_handle(ACE_INVALID_HANDLE);

  delete entered;
  delete stranger;
  delete no_socket;
  ::close(pair_a[1]);
  ::close(pair_b[1]);
}

TEST(ConnectionTable, DelRecordRefusals) {
  zt::RunLogCapture log;
  Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
  // A null handler and an unknown key both give -1; only the log tells them apart.
  EXPECT_EQ(mgr->DelRecordInConnnctionMap(nullptr), -1);
  TestHandler* absent = handler_from("10.0.0.1", make_id(5, 6, 7));
  EXPECT_EQ(mgr->DelRecordInConnnctionMap(absent), -1);
  EXPECT_TRUE(log.wait_contains("Orvo_Com_Mgr::DelRecordInConnnctionMap:conn:#5_6_7 not found\n"));
  EXPECT_TRUE(log.wait_contains("DelRecordInConnnctionMap(),input NULL\n"));
  delete absent;
}

}  // namespace
