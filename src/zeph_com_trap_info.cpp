// ZephComGetTrapRInfo: the trap receivers of the alarm database, with the
// address a client connects to worked out for each.
#include <cstring>
#include <map>
#include <string>

#include "fmdb/fmdb.h"
#include "sysconfig/sys_configure.h"
#include "trace/trace_client.h"
#include "trapfault/zeph_tools.h"
#include "zeph_com_log.h"
#include "zeph_com_systype.h"

namespace {

const char kFunction[] = "ZephComGetTrapRInfo";
const int kTraceLevel = 5;
const int kTraceModule = 16;

// Traces format (one %s, filled with the function name) at level 5, module 16.
void TraceTrapInfo(const char* format) {
  ORVOcommon::TraceClient* client = ORVOcommon::TraceClient::Instance();
  if (!client->checkValid(kTraceLevel, kTraceModule)) return;
  client->trace(kTraceLevel, kTraceModule, client->setBody(format, kFunction));
}

// Copies at most cap - 1 characters; the rest of the array stays zero.
void CopyField(char* dest, size_t cap, const std::string& text) {
  std::memset(dest, 0, cap);
  std::memcpy(dest, text.data(), text.size() < cap - 1 ? text.size() : cap - 1);
}

// Takes the pooled connection; 0 and the trace when there is none.
int TakeConnection(FMAutoTransaction& transaction, SAPooledConnection& conn) {
  try {
    conn = transaction.getConn();
    if (static_cast<SAConnection*>(conn) == nullptr || !conn->isConnected()) {
      TraceTrapInfo("%s: get database connection fail!");
      return 0;
    }
  } catch (SAException& e) {
    TraceTrapInfo("%s: get database throw SAException!");
    ORVOfmdb::CFMDBTools::showDBErrMsg(e, "FMDB_CONNECTION_GUARD_WITH_LOGERR");
    return 0;
  }
  return 1;
}

// The address of a row, or false (with its run-log line) when the row is skipped.
bool ResolveAddress(ORVOcommon::SysConfigure& config, long defaultFlag, const std::string& rawIp,
                    std::string& resolved) {
  if (defaultFlag == 0) {
    resolved = "127.0.0.1";
    return true;
  }
  if (ZephTools::IsIPV4(rawIp) || ZephTools::IsIPV6(rawIp)) {
    ZephComRunLogf(256, "ZephComGetTrapRInfo IP=%s is not hostid", rawIp.c_str());
    return false;
  }
  std::map<std::string, std::string> info;
  if (config.getHostInfo(rawIp, info) != 0) {
    ZephComRunLogf(256, "ZephComGetTrapRInfo getHostInfo fail, HOSTID=%s", rawIp.c_str());
    return false;
  }
  auto found = info.find("floatServerName");
  if (found == info.end()) {
    ZephComRunLogf(256, "ZephComGetTrapRInfo floatServerName not found, HOSTID=%s", rawIp.c_str());
    return false;
  }
  resolved = found->second;
  ZephComRunLogf(256, "ZephComGetTrapRInfo hostid:%s, ip:%s", rawIp.c_str(), resolved.c_str());
  return true;
}

}  // namespace

int ZephComGetTrapRInfo(std::list<ServerStructInfo>& list) {
  ZephComRunLog("enter ZephComGetTrapRInfo...", 0, 1);
  try {
    ORVOcommon::SysConfigure config;
    ORVOfmdb::CFMThreadLimitSingle guard("zeph_com_trap_info.cpp", 191);
    ORVOfmdb::CDBMaintain* maintain = ORVOfmdb::CDBMaintain::instance();
    if (maintain->GetDBPool() == nullptr && maintain->Init(5) != ORVOfmdb::FMDB_INIT_READY) {
      TraceTrapInfo("%s:FMDB_CONNECTION_GUARD_WITH_LOGERR get database connection fail!");
      return 0;
    }

    const unsigned timeout = maintain->getConnPoolTimeOut();
    FMAutoTransaction transaction(maintain->GetDBPool(), timeout);
    SAPooledConnection conn(nullptr);
    if (TakeConnection(transaction, conn) == 0) return 0;

    const std::string query =
        "select ServerID, ServerName, ServerIP, ServerLstPort, ServerUdpPort, ServerNotes, "
        "DefaultFlag, RunFlag from " +
        maintain->getFullTblNamePre() + "tbl_TrapServerInfo where RunFlag = 1 or DefaultFlag = 0";
    SACommand command(conn.ptr(), SAString(query), static_cast<SACommandType_t>(0));
    command.Execute();

    while (command.isResultSet() && command.FetchNext()) {
      ServerStructInfo record;
      std::string name, rawIp, notes, resolvedIp;
      const long serverId = command.Field("ServerID").asLong();
      name = command.Field("ServerName").asString();
      rawIp = command.Field("ServerIP").asString();
      record.lServerLstPort = static_cast<int>(command.Field("ServerLstPort").asLong());
      record.lServerUdpPort = static_cast<int>(command.Field("ServerUdpPort").asLong());
      notes = command.Field("ServerNotes").asString();
      record.lDefaultFlag = static_cast<int>(command.Field("DefaultFlag").asLong());
      record.lRunFlag = static_cast<int>(command.Field("RunFlag").asLong());
      // The remainder of signed division: keeps the sign of ServerID.
      record.lServerID = static_cast<int>(serverId % 65536);

      if (!ResolveAddress(config, record.lDefaultFlag, rawIp, resolvedIp)) continue;
      if (name.size() > 127 || resolvedIp.size() > 127 || notes.size() > 255) continue;

      CopyField(record.strServerName, sizeof record.strServerName, name);
      CopyField(record.strServerIP, sizeof record.strServerIP, resolvedIp);
      CopyField(record.strServerNotes, sizeof record.strServerNotes, notes);
      list.push_back(record);
    }
  } catch (SAException& e) {
    ORVOfmdb::CFMDBTools::showDBErrMsg(e, kFunction);
    ZephComRunLog("ZephComGetTrapRInfo except found! get trap connection info failed!", 0, 1);
    return 0;
  } catch (const std::exception& e) {
    // Not expected from the database layer (it throws SAException only), but a
    // host process must not be ended by an allocation failure in here.
    SAException wrapped(e.what());
    ORVOfmdb::CFMDBTools::showDBErrMsg(wrapped, kFunction);
    ZephComRunLog("ZephComGetTrapRInfo except found! get trap connection info failed!", 0, 1);
    return 0;
  }
  return 1;
}
