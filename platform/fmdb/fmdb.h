// platform/fmdb: stand-in for the alarm database library, on SOCI (SQLite by
// default, PostgreSQL when configured). It gives the framework what reading
// the trap receivers needs: the settings (fmdb_settings), a pool of sessions
// opened once (db_maintain, db_conn_pool), a leased connection inside a
// transaction scope (fm_auto_transaction), a command with its rows and
// columns (sa_command), the error that every failing call throws
// (sa_exception), its report (fm_db_tools) through the log its user installs
// (fmdb_log; the library installs its run log) and a guard on the
// number of threads in the layer (fm_thread_limit). It deliberately has no
// query builder, no schema management and no caching: the one query is the
// caller's, and the operator tool creates the table.
#ifndef FMDB_FMDB_H
#define FMDB_FMDB_H

#include "fmdb/db_conn_pool.h"
#include "fmdb/db_maintain.h"
#include "fmdb/fm_auto_transaction.h"
#include "fmdb/fm_db_tools.h"
#include "fmdb/fmdb_log.h"
#include "fmdb/fm_thread_limit.h"
#include "fmdb/fmdb_settings.h"
#include "fmdb/sa_command.h"
#include "fmdb/sa_connection.h"
#include "fmdb/sa_exception.h"

#endif
