// platform/sysconfig: stand-in for the system configuration library. It
// answers one question of the framework: the information of a host, by host
// id, from <root>/etc/hosts.conf (INI, one [hostid] section per host, keys
// such as floatServerName). It keeps nothing between calls and writes nothing.
#ifndef SYS_CONFIGURE_H
#define SYS_CONFIGURE_H

#include <map>
#include <string>

#pragma GCC visibility push(default)  // the platform library's interface

namespace ORVOcommon {

class SysConfigure {
 public:
  SysConfigure() = default;
  ~SysConfigure() = default;

  // 0 and info filled with the keys of section [hostId]; -1 when the root is
  // not set, the file is missing or unreadable, or it has no such section.
  int getHostInfo(const std::string& hostId, std::map<std::string, std::string>& info);
};

}  // namespace ORVOcommon

#pragma GCC visibility pop

#endif
