/*
 * Puts the backend's text on one line before logging, since its line breaks would split the log
 * entry.
 */
#include "fmdb/fm_db_tools.h"

#include "zeph_com_log.h"

namespace ORVOfmdb {

void CFMDBTools::showDBErrMsg(SAException& e, const std::string& place) {
  std::string text = e.ErrText();
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  ZephComRunLogf(512, "%s: database error: %s", place.c_str(), text.c_str());
}

}  // namespace ORVOfmdb
