/*
 * Finds one host's settings by having inih report each setting of hosts.conf and keeping those
 * whose section equals the host id.
 */
#include "sysconfig/sys_configure.h"

#include <ini.h>

#include "msgutil/kest_root_path.h"

namespace ORVOcommon {
namespace {

struct Lookup {
  const std::string* host;
  std::map<std::string, std::string>* info;
  bool found = false;
};

int OnHostSetting(void* user, const char* section, const char* name, const char* value) {
  auto* lookup = static_cast<Lookup*>(user);
  if (*lookup->host == section) {
    // Set by a setting, not by the section's header line, so a section without keys counts as
    // missing.
    lookup->found = true;
    (*lookup->info)[name] = value;
  }
  // inih takes zero as an error, so other hosts' settings return 1 too.
  return 1;
}

}  // namespace

int SysConfigure::getHostInfo(const std::string& hostId, std::map<std::string, std::string>& info) {
  std::string root;
  if (hostId.empty() || KestGetRootPath(root) == 0) return -1;
  const std::string file = root + "/etc/hosts.conf";
  std::map<std::string, std::string> found;
  Lookup lookup;
  lookup.host = &hostId;
  lookup.info = &found;
  // Lines inih cannot parse are passed over; a missing file is -1.
  if (ini_parse(file.c_str(), OnHostSetting, &lookup) < 0 || !lookup.found) return -1;
  // Merged only on success: a failed lookup leaves info untouched, and keys the section lacks keep
  // their old values.
  for (auto& entry : found) info[entry.first] = entry.second;
  return 0;
}

}  // namespace ORVOcommon
