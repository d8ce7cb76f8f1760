// A scope guard on the database layer: at most kMaxThreads threads work in
// guarded sections at once; further threads wait for a free place. The site
// (file and line) is kept for the holder's lifetime only.
#ifndef FMDB_FM_THREAD_LIMIT_H
#define FMDB_FM_THREAD_LIMIT_H

#include <string>

#pragma GCC visibility push(default)  // the platform library's interface

namespace ORVOfmdb {

class CFMThreadLimitSingle {
 public:
  static const int kMaxThreads = 32;

  CFMThreadLimitSingle(const std::string& site, long line);
  ~CFMThreadLimitSingle();
  CFMThreadLimitSingle(const CFMThreadLimitSingle&) = delete;
  CFMThreadLimitSingle& operator=(const CFMThreadLimitSingle&) = delete;

 private:
  std::string site_;
  long line_;
};

}  // namespace ORVOfmdb

#pragma GCC visibility pop

#endif
