// The scope of one piece of database work: leases a connection from the pool,
// opens a transaction on it, and on destruction commits (rolls back if that
// fails) and gives the connection back.
#ifndef FMDB_FM_AUTO_TRANSACTION_H
#define FMDB_FM_AUTO_TRANSACTION_H

#include "fmdb/sa_connection.h"

#pragma GCC visibility push(default)  // the platform library's interface

class ORVODBConnPool;

class FMAutoTransaction {
 public:
  FMAutoTransaction(ORVODBConnPool* pool, unsigned timeoutMs);
  ~FMAutoTransaction();
  FMAutoTransaction(const FMAutoTransaction&) = delete;
  FMAutoTransaction& operator=(const FMAutoTransaction&) = delete;

  // The leased connection with its transaction begun; an empty handle when no
  // connection became free in time. A link that is down is reopened once;
  // throws SAException when that or the transaction's start fails.
  SAPooledConnection getConn();

 private:
  ORVODBConnPool* pool_;
  unsigned timeout_ms_;
  SAConnection* conn_ = nullptr;  // leased, given back by the destructor
  bool begun_ = false;
};

#pragma GCC visibility pop

#endif
