// Reporting a database error: the place and the backend's text, through the
// installed log (fmdb_log.h).
#ifndef FMDB_FM_DB_TOOLS_H
#define FMDB_FM_DB_TOOLS_H

#include <string>

#include "fmdb/sa_exception.h"

#pragma GCC visibility push(default)  // the platform library's interface

namespace ORVOfmdb {

class CFMDBTools {
 public:
  // Writes "<place>: database error: <text>" (cut at 511 characters).
  static void showDBErrMsg(SAException& e, const std::string& place);
};

}  // namespace ORVOfmdb

#pragma GCC visibility pop

#endif
