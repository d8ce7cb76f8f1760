/*
 * Treats an empty ORVO as unset, leaving out unchanged.
 */
#include "msgutil/kest_root_path.h"

#include <cstdlib>

int KestGetRootPath(std::string& out) {
  const char* root = std::getenv("ORVO");
  if (root == nullptr || *root == '\0') return 0;
  out = root;
  return 1;
}
