// The message processor registry of the manager and its message id counter.
#include <ace/Guard_T.h>
#include <ace/Log_Msg.h>

#include "trace/trace_client.h"
#include "zeph_com_log.h"
#include "zeph_com_mgr.h"

namespace {
// Trace level and module of the processor registry.
const int REGISTRY_TRACE_LEVEL = 3;
const int REGISTRY_TRACE_MODULE = 16;
// The largest value of a 32-bit signed int, so the counter can reach it but is never incremented
// past it.
const int MESSAGE_ID_MAX = 2147483647;

}  // namespace

// Traces one registry event when the trace library has level 3 of module 16 enabled.
#define REGISTRY_TRACE(...)                                                              \
  do {                                                                                   \
    ORVOcommon::TraceClient* client_ = ORVOcommon::TraceClient::Instance();              \
    if (client_->checkValid(REGISTRY_TRACE_LEVEL, REGISTRY_TRACE_MODULE))                \
      client_->trace(REGISTRY_TRACE_LEVEL, REGISTRY_TRACE_MODULE, client_->setBody(__VA_ARGS__)); \
  } while (0)

// The first registration of a command code wins: emplace leaves an existing entry untouched and
// the call returns -1. Only the pointer is stored, and unregistering does not delete the
// processor.
int Orvo_Com_Mgr::register_msg_processor(int cmdCode, Com_Message_Processor* processor) {
  ACE_Guard<ACE_Thread_Mutex> hold(msg_processor_map_lock_);
  if (!msg_processor_map_.emplace(cmdCode, processor).second) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("***(%D) Repeat register command code.")));
    return -1;
  }
  REGISTRY_TRACE("Orvo_Com_Mgr::register_msg_processor, mapsize:%d",
                 static_cast<int>(msg_processor_map_.size()));
  return 0;
}

// The lock covers the lookup only. The caller uses the returned pointer after it is released, so
// unregistering a code does not wait for a processor still in use.
Com_Message_Processor* Orvo_Com_Mgr::find_msg_processor(int cmdCode) {
  ACE_Guard<ACE_Thread_Mutex> hold(msg_processor_map_lock_);
  auto found = msg_processor_map_.find(cmdCode);
  return found == msg_processor_map_.end() ? nullptr : found->second;
}

void Orvo_Com_Mgr::unregister_msg_processor(int cmdCode) {
  ACE_Guard<ACE_Thread_Mutex> hold(msg_processor_map_lock_);
  auto found = msg_processor_map_.find(cmdCode);
  REGISTRY_TRACE("Orvo_Com_Mgr::unregister_msg_processor, mapsize1:%d",
                 static_cast<int>(msg_processor_map_.size()));
  if (found != msg_processor_map_.end()) {
    // Traced before the erase, which invalidates the iterator.
    REGISTRY_TRACE("Orvo_Com_Mgr::unregister_msg_processor, cmdcode:%d, ptr:%lx", cmdCode,
                   ZEPH_PTR(found->second));
    msg_processor_map_.erase(found);
  }
  REGISTRY_TRACE("Orvo_Com_Mgr::unregister_msg_processor, mapsize2:%d",
                 static_cast<int>(msg_processor_map_.size()));
}

int Orvo_Com_Mgr::get_message_id() {
  // One step of the counter, from 1 up to MESSAGE_ID_MAX and round to 1
  // again; concurrent callers each get an id of their own.
  int seen = msg_id_.load(std::memory_order_relaxed);
  int next;
  do {
    next = seen < MESSAGE_ID_MAX ? seen + 1 : 1;
  } while (!msg_id_.compare_exchange_weak(seen, next, std::memory_order_relaxed));
  return next;
}
