// Compiled against the installed headers only: sees the exported names with
// their signatures and runs a few of them.
#include <zeph_com_diag.h>
#include <zeph_com_mgr.h>
#include <zeph_com_msg.h>
#include <zeph_com_systype.h>

#include <cstdio>
#include <cstring>

int main() {
  Msg_Header header(1, 2, 3, 0, MSG_PRIORITY_HIGH, CMD_TEST_ECHO, MSG_TYPE_NORMAL, 7, 1, 0);
  Msg_Header copy = header;
  copy.encode();
  copy.decode();
  if (copy.PrintString() != header.PrintString()) return 1;
  Msg_Frame* frame = ::new (Msg_Frame::operator new(sizeof(Msg_Frame), 36 + 4)) Msg_Frame;
  delete frame;

  int (*is_exit)() = &ZephComIsExit;
  void (*set_exit)() = &ZephComSetExitFlag;
  void (*run_log)(const char*, int, int) = &ZephComRunLog;
  int (*thread_info)(const char*, int, THREAD_STATUS) = &RunLogThreadInfo;
  int (*init_debug)(const int&) = &OrvoComInitDebug;
  void (*release_debug)() = &OrvoComReleaseDebug;
  (void)set_exit; (void)thread_info; (void)init_debug; (void)release_debug;
  run_log("consumer: run log reached", 0, 1);

  Orvo_Com_Mgr* mgr = Orvo_Com_Mgr::Instance();
  int (Orvo_Com_Mgr::*start_server)(const int&, const std::string&, const int&) = &Orvo_Com_Mgr::startServer;
  int (Orvo_Com_Mgr::*start_client)(bool) = &Orvo_Com_Mgr::startClient;
  int (Orvo_Com_Mgr::*close_mgr)(unsigned long) = &Orvo_Com_Mgr::close;
  (void)start_server; (void)start_client; (void)close_mgr;
  mgr->InitEnv(5);
  if (mgr->get_local_proc_id() != 5 || mgr->get_local_service_type() != SERVICE_TYPE_CLIENT) return 2;
  if (mgr->InitLogName("") != -1 || mgr->ExitActiveThread() != 0) return 3;
  if (Orvo_Alm_Reactor::Instance()->GetReactor() == nullptr) return 4;
  ZephComSysHandle sys;
  if (sys.Init() != 1 || is_exit() != 0) return 5;
  Orvo_Com_Mgr::Destroy();
  std::printf("consumer ok\n");
  return 0;
}
