/*
 * Forks and executes a program with its output sent to two temporary files, which out(), err() and
 * wait_out() read afresh on each call. running() polls without blocking and stores the exit code
 * once the child has ended; wait() repeats it until the time limit. reaped_ ties the methods
 * together: once it is set the pid may belong to another process, so it is no longer signalled or
 * waited for.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "test_support.h"

namespace zt {

namespace {
// mkstemp creates the file here, which the child relies on: it opens the path without O_CREAT.
std::string TempPath(const char* what) {
  std::string path = temp_template("zephcom-child-" + std::string(what) + ".");
  int fd = ::mkstemp(&path[0]);
  if (fd >= 0) ::close(fd);
  return path;
}
}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& env)
    : out_path_(TempPath("out")), err_path_(TempPath("err")) {
  pid_ = ::fork();
  if (pid_ == 0) {
    int out = ::open(out_path_.c_str(), O_WRONLY | O_TRUNC);
    int err = ::open(err_path_.c_str(), O_WRONLY | O_TRUNC);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // putenv keeps the pointer instead of copying; the strings in env stay alive until execv
    // replaces the process.
    for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
    // The test process may block signals; the child starts with none blocked.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // execv needs the closing null. It returns only on failure, and the child then leaves with
    // 127.
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  ::unlink(out_path_.c_str());
  ::unlink(err_path_.c_str());
}

void ChildProcess::signal(int sig) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

bool ChildProcess::running() {
  if (pid_ <= 0 || reaped_) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return false;
  }
  return true;
}

int ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  // For a child already reaped, running() is false at once and the stored code is returned again.
  if (!wait_for([this] { return !running(); }, timeout)) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    code_ = -1;
  }
  return code_;
}

std::string ChildProcess::out() const { return read_file(out_path_); }
std::string ChildProcess::err() const { return read_file(err_path_); }

bool ChildProcess::wait_out(const std::string& needle, std::chrono::milliseconds timeout) {
  return wait_for([&] { return out().find(needle) != std::string::npos; }, timeout);
}

}  // namespace zt
