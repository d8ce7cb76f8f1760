/*
 * Replaces line breaks in the exception's text with spaces, so a multi-line error cannot split the
 * log line.
 */
#include "fmdb/fm_db_tools.h"

#include "fmdb/fmdb_log.h"

namespace ORVOfmdb {

void CFMDBTools::showDBErrMsg(SAException& e, const std::string& place) {
  std::string text = e.ErrText();
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  FmdbLogf("%s: database error: %s", place.c_str(), text.c_str());
}

}  // namespace ORVOfmdb
