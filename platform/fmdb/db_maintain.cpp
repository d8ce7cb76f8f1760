/*
 * Loads the settings, opens a pool from them and publishes it through an atomic pointer; the mutex
 * serialises opening and guards the settings copy.
 */
#include "fmdb/db_maintain.h"

#include "fmdb/db_conn_pool.h"
#include "fmdb/fmdb_log.h"

namespace ORVOfmdb {

CDBMaintain* CDBMaintain::instance() {
  static CDBMaintain maintain;
  return &maintain;
}

CDBMaintain::~CDBMaintain() { delete pool_.load(); }

unsigned CDBMaintain::Init(unsigned poolSize) {
  std::lock_guard<std::mutex> hold(lock_);
  if (pool_.load(std::memory_order_acquire) != nullptr) return FMDB_INIT_READY;

  FmdbSettings settings;
  std::string error;
  if (!LoadFmdbSettingsFromRoot(settings, error)) {
    FmdbLogf("fmdb: bad database settings: %s", error.c_str());
    return FMDB_INIT_BAD_SETTINGS;
  }
  // A pool_size setting of 8 beats an argument of 4; when both are 0, one session is opened.
  size_t size = settings.pool_size != 0 ? settings.pool_size : poolSize;
  if (size == 0) size = 1;
  auto pool = std::make_unique<ORVODBConnPool>(size, settings);
  if (!pool->Open(error)) {
    FmdbLogf("fmdb: %s", error.c_str());
    return FMDB_INIT_OPEN_FAILED;
  }
  // Members change only after Open has succeeded, so a failed attempt leaves the pool null for a
  // retry.
  settings_ = settings;
  FmdbLogf("fmdb: %zu connection(s) open on the %s database (%s), table prefix \"%s\"", size,
           settings.backend.c_str(), settings.ShownConnection().c_str(),
           settings.table_prefix.c_str());
  // Pairs with the acquire load in GetDBPool, which takes no lock, so readers see a fully built
  // pool.
  pool_.store(pool.release(), std::memory_order_release);
  return FMDB_INIT_READY;
}

unsigned CDBMaintain::getConnPoolTimeOut() {
  std::lock_guard<std::mutex> hold(lock_);
  return settings_.pool_timeout_ms;
}

std::string CDBMaintain::getFullTblNamePre() {
  std::lock_guard<std::mutex> hold(lock_);
  return settings_.table_prefix;
}

}  // namespace ORVOfmdb
