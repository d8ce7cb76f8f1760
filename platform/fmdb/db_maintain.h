// The process's database access: reads the settings, opens the connection
// pool once and hands out the pool, its lease time-out and the table-name
// prefix. A failed Init leaves nothing behind, so a later call tries again
// (with the settings file as it is then).
#ifndef FMDB_DB_MAINTAIN_H
#define FMDB_DB_MAINTAIN_H

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "fmdb/fmdb_settings.h"

#pragma GCC visibility push(default)  // the platform library's interface

class ORVODBConnPool;

namespace ORVOfmdb {

// Results of CDBMaintain::Init.
enum : unsigned {
  FMDB_INIT_READY = 33000,         // the pool is open
  FMDB_INIT_BAD_SETTINGS = 33001,  // no root, or the settings file is malformed or wrong
  FMDB_INIT_OPEN_FAILED = 33002,   // the database could not be opened
};

class CDBMaintain {
 public:
  static CDBMaintain* instance();

  // The pool; null until Init has succeeded. Any thread.
  ORVODBConnPool* GetDBPool() const { return pool_.load(std::memory_order_acquire); }
  // Opens the pool of poolSize sessions (the pool_size setting, when given,
  // wins); FMDB_INIT_READY when the pool is (or already was) open. Failures
  // write one line (fmdb_log.h) naming the settings file or the database.
  unsigned Init(unsigned poolSize);
  // Milliseconds to wait for a free pooled connection.
  unsigned getConnPoolTimeOut();
  // The text put in front of every table name.
  std::string getFullTblNamePre();

 private:
  CDBMaintain() = default;
  ~CDBMaintain();

  std::mutex lock_;                             // guards Init and the settings below
  std::atomic<ORVODBConnPool*> pool_{nullptr};  // owned; set once, kept for the process
  FmdbSettings settings_;                       // those the pool was opened with
};

}  // namespace ORVOfmdb

#pragma GCC visibility pop

#endif
