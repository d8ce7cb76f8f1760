// The fault programs' signals, taken by one thread with sigwait: SIGUSR1
// writes a report line, SIGUSR2 asks the program to stop sending, SIGINT and
// SIGTERM end it. Block() must run before the library starts any thread, so
// that every thread inherits the mask and the signals reach only sigwait.
#ifndef ZEPHCOM_FAULT_SIGNALS_H
#define ZEPHCOM_FAULT_SIGNALS_H

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <functional>
#include <thread>

#include "zeph_com_systype.h"

namespace fault {

class Signals {
 public:
  void Block() {
    sigemptyset(&set_);
    for (int s : {SIGUSR1, SIGUSR2, SIGINT, SIGTERM}) sigaddset(&set_, s);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  }
  // Runs report on SIGUSR1 and pause on SIGUSR2; SIGINT/SIGTERM set the
  // library's exit flag and stop the thread.
  void Start(std::function<void()> report, std::function<void()> pause) {
    thread_ = std::thread([this, report, pause] {
      for (;;) {
        int sig = 0;
        if (sigwait(&set_, &sig) != 0) continue;
        if (sig == SIGUSR1) {
          report();
        } else if (sig == SIGUSR2) {
          pause();
        } else {
          stop_.store(true);
          ZephComSetExitFlag();
          return;
        }
      }
    });
  }
  bool stopping() const { return stop_.load(); }
  // Ends the thread if no signal did (the program stopped by itself).
  void Join() {
    if (!stop_.load()) pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
  }

 private:
  sigset_t set_{};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace fault

#endif
