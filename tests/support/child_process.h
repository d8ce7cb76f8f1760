// Runs a program as a child process for the tests of command-line tools: its
// standard output and error go to files, it can be signalled, and waiting for
// it has a time limit (a hung child fails the test instead of stalling it).
#ifndef ZEPHCOM_TEST_CHILD_PROCESS_H
#define ZEPHCOM_TEST_CHILD_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace zt {

class ChildProcess {
 public:
  // Starts program with args; env entries "NAME=value" are set in the child.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& env = {});
  ~ChildProcess();  // kills a child still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void signal(int sig);
  // The exit code; -1 when it did not end within timeout (it is then killed)
  // or ended by a signal.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  bool running();
  std::string out() const;  // what it wrote so far on standard output
  std::string err() const;
  // Waits until standard output holds needle.
  bool wait_out(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  pid_t pid_ = -1;
  int code_ = -1;
  bool reaped_ = false;
  std::string out_path_, err_path_;
};

}  // namespace zt

#endif
