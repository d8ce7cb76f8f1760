// Finding connections in the manager's table and holding them by a
// reference: taken under the table's read lock, released after it (however
// the holder leaves), so that a sender or a connecting walk can wait on a
// connection without holding up the table.
#ifndef ZEPH_COM_HELD_HANDLER_H
#define ZEPH_COM_HELD_HANDLER_H

#include <string>
#include <vector>

#include <ace/Guard_T.h>
#include <ace/RW_Thread_Mutex.h>

#include "zeph_com_conn_table.h"
#include "zeph_com_svc_handler.h"

// The handler entered under key, with a reference taken under lock (read),
// or null when there is none (or the entry holds null). The caller releases it.
inline Orvo_Svc_Handler* ZephComFindAndHold(ZephComConnTable& table, ACE_RW_Thread_Mutex& lock,
                                            const std::string& key) {
  ACE_Read_Guard<ACE_RW_Thread_Mutex> guard(lock);
  auto found = table.find(key);
  if (found == table.end() || found->second == nullptr) return nullptr;
  found->second->add_ref();
  return found->second;
}

// Appends every handler of the table (null entries left out), in key order,
// to held, each with a reference taken under lock (read). The caller
// releases them.
inline void ZephComHoldAll(ZephComConnTable& table, ACE_RW_Thread_Mutex& lock,
                           std::vector<Orvo_Svc_Handler*>& held) {
  ACE_Read_Guard<ACE_RW_Thread_Mutex> guard(lock);
  held.reserve(held.size() + table.size());
  for (auto& entry : table) {
    if (entry.second == nullptr) continue;
    entry.second->add_ref();
    held.push_back(entry.second);
  }
}

// Releases the reference a holder took on a handler, however it leaves.
class HeldHandler {
 public:
  explicit HeldHandler(Orvo_Svc_Handler* handler) : handler_(handler) {}
  ~HeldHandler() {
    if (handler_ != nullptr) handler_->release();
  }
  HeldHandler(const HeldHandler&) = delete;
  HeldHandler& operator=(const HeldHandler&) = delete;

 private:
  Orvo_Svc_Handler* handler_;
};

// The same for several handlers (ZephComHoldAll's).
class HeldHandlers {
 public:
  explicit HeldHandlers(std::vector<Orvo_Svc_Handler*>& handlers) : handlers_(handlers) {}
  ~HeldHandlers() {
    for (Orvo_Svc_Handler* handler : handlers_) handler->release();
  }
  HeldHandlers(const HeldHandlers&) = delete;
  HeldHandlers& operator=(const HeldHandlers&) = delete;

 private:
  std::vector<Orvo_Svc_Handler*>& handlers_;
};

#endif
