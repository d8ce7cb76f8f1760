// Arming and cancelling a reactor timer without the reactor's token.
//
// The epoll reactor's schedule_timer and cancel_timer take the reactor
// token, and the event loop holds that token while it runs a handle_close
// for a hang-up or error event that came without data (and ACE's connector
// holds it while it closes a handler whose connect it could not register).
// Code that holds a lock such an upcall may take must not wait for the
// token. The timer queue has its own lock: the timer goes into it (or out of
// it) directly, and a wake-up (never blocking) makes a waiting event loop
// recompute its time-out, which the token's hand-over would otherwise do.
#ifndef ZEPH_COM_TIMER_H
#define ZEPH_COM_TIMER_H

#include <ace/Event_Handler.h>
#include <ace/Reactor.h>
#include <ace/Time_Value.h>
#include <ace/Timer_Queue.h>

inline long ZephComScheduleTimer(ACE_Reactor* reactor, ACE_Event_Handler* handler, const void* act,
                                 const ACE_Time_Value& delay,
                                 const ACE_Time_Value& interval = ACE_Time_Value::zero) {
  if (reactor == nullptr || reactor->timer_queue() == nullptr) return -1;
  ACE_Timer_Queue* queue = reactor->timer_queue();
  const long id = queue->schedule(handler, act, queue->gettimeofday() + delay, interval);
  if (id != -1) {
    ACE_Time_Value no_wait(ACE_Time_Value::zero);
    reactor->notify(nullptr, ACE_Event_Handler::EXCEPT_MASK, &no_wait);
  }
  return id;
}

// Cancels one timer (without the handle_close upcall); 1 when it was still pending.
inline int ZephComCancelTimer(ACE_Reactor* reactor, long id) {
  if (reactor == nullptr || reactor->timer_queue() == nullptr || id == -1) return 0;
  return reactor->timer_queue()->cancel(id, nullptr, 1);
}

#endif  // ZEPH_COM_TIMER_H
