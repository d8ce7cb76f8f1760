#include "host.h"

#include <netdb.h>
#include <pwd.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <chrono>

#include "subcommand.h"
#include "zeph_com_diag.h"

namespace zephcom {

std::string ListenAddress(const std::string& ip) {
  return ip == "127.0.0.1" ? "0.0.0.0" : ip == "0:0:0:0:0:0:0:1" ? "::" : ip;
}

std::string ListenText(const std::string& ip, int port) {
  const std::string address = ListenAddress(ip);
  const bool v6 = address.find(':') != std::string::npos;
  std::string text = (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
  if (address == "0.0.0.0") text += " (every IPv4 address)";
  if (address == "::") text += " (every address)";
  return text;
}

bool CanListen(const std::string& ip, int port, std::string& error) {
  std::string address = ListenAddress(ip);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  int gai = getaddrinfo(address.c_str(), service.c_str(), &hints, &found);
  if (gai != 0) {
    error = "cannot listen on " + ip + ":" + service + ": " + gai_strerror(gai);
    return false;
  }
  int fd = socket(found->ai_family, found->ai_socktype, found->ai_protocol);
  int one = 1;
  bool ok = fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
            bind(fd, found->ai_addr, found->ai_addrlen) == 0;
  if (!ok) {
    const int cause = errno;
    error = "cannot listen on " + ip + ":" + service + ": " + std::strerror(cause) +
            (cause == EADDRINUSE ? " (another process listens there; pick another port)" : "");
  }
  if (fd >= 0) close(fd);
  freeaddrinfo(found);
  return ok;
}

// Listening shows as a bind like CanListen's failing with EADDRINUSE (a
// socket that is only bound does not stop it).
bool WaitListening(const std::string& ip, int port) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::string error;
  while (!ZephComIsExit() && std::chrono::steady_clock::now() < deadline) {
    if (!CanListen(ip, port, error) && error.find(std::strerror(EADDRINUSE)) != std::string::npos)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// ip and port are written only after every check has passed, so a refused text leaves them as they
// were. "[::1]:80" has its bracket at index 4, which gives the host "::1" and the port text "80".
bool ParseHostPort(const std::string& text, std::string& ip, int& port, std::string& error) {
  std::string host, portText;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      error = "expected [ADDR]:PORT, got '" + text + "'";
      return false;
    }
    host = text.substr(1, close - 1);
    portText = text.substr(close + 2);
  } else {
    // Splitting at the last colon leaves any other colon in the host, which is how an IPv6 address
    // without brackets is noticed: "::1:80" gives the host "::1" and is refused below.
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) {
      error = "expected ADDR:PORT, got '" + text + "'";
      return false;
    }
    host = text.substr(0, colon);
    portText = text.substr(colon + 1);
    if (host.find(':') != std::string::npos) {
      error = "an IPv6 address goes in brackets: [ADDR]:PORT, got '" + text + "'";
      return false;
    }
  }
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(portText.c_str(), &end, 10);
  // strtol accepts an empty text as 0, hence the separate test for it; errno catches numbers too
  // large for long, and *end catches trailing characters as in "80x".
  if (portText.empty() || *end != '\0' || errno != 0 || value < 0 || value > 65535) {
    error = "port must be a number from 0 to 65535, got '" + portText + "'";
    return false;
  }
  if (host.empty() || host.size() > 127) {
    error = "address must have 1 to 127 characters, got '" + host + "'";
    return false;
  }
  ip = host;
  port = static_cast<int>(value);
  return true;
}

bool ParseEndpoint(const std::string& text, Endpoint& out, std::string& error) {
  size_t eq = text.find('=');
  if (eq == std::string::npos || eq == 0) {
    error = "expected ID=ADDR:PORT, got '" + text + "'";
    return false;
  }
  std::string idText = text.substr(0, eq);
  char* end = nullptr;
  errno = 0;
  long id = std::strtol(idText.c_str(), &end, 10);
  if (*end != '\0' || errno != 0 || id < 0 || id > 65535) {
    error = "receiver id must be a number from 0 to 65535, got '" + idText + "'";
    return false;
  }
  if (!ParseHostPort(text.substr(eq + 1), out.ip, out.port, error)) return false;
  out.id = static_cast<int>(id);
  return true;
}

// Appends to out without clearing it, so ids already there count as duplicates too. After an error
// out still holds the entries parsed before the bad one.
bool ParseEndpoints(const std::vector<std::string>& texts, std::vector<Endpoint>& out,
                    std::string& error) {
  for (const std::string& text : texts) {
    Endpoint e;
    if (!ParseEndpoint(text, e, error)) return false;
    for (const Endpoint& seen : out) {
      if (seen.id == e.id) {
        error = "receiver id " + std::to_string(e.id) + " given twice ('" + text + "')";
        return false;
      }
    }
    out.push_back(e);
  }
  return true;
}

// An empty result means the text is valid; CLI11 shows any other result as the reason for refusing
// the argument.
std::string CheckEndpoint(const std::string& text) {
  Endpoint e;
  std::string error;
  return ParseEndpoint(text, e, error) ? std::string() : error;
}

std::string CheckHostPort(const std::string& text) {
  std::string ip, error;
  int port = 0;
  return ParseHostPort(text, ip, port, error) ? std::string() : error;
}

std::string RenderBody(const char* data, int length, size_t limit) {
  if (length <= 0 || data == nullptr) return "(empty)";
  size_t n = static_cast<size_t>(length);
  // A trailing NUL is left out of the text: the three bytes 'o', 'k', NUL print as "ok" in quotes.
  // The hex form below uses n and so still shows it.
  size_t textLen = (data[n - 1] == '\0') ? n - 1 : n;
  bool printable = true;
  for (size_t i = 0; i < textLen && printable; ++i) {
    // std::isprint is undefined for negative values other than EOF, so a byte above 127 must be
    // made unsigned first.
    unsigned char c = static_cast<unsigned char>(data[i]);
    printable = std::isprint(c) || c == '\t' || c == '\n' || c == '\r';
  }
  std::string out;
  // limit counts bytes of the body, not characters of the result, so escapes can make the text
  // longer than limit.
  if (printable) {
    // Line ends and tabs are shown as escapes so that an answer stays on its line.
    for (size_t i = 0; i < std::min(textLen, limit); ++i) {
      switch (data[i]) {
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        default:
          out += data[i];
      }
    }
    if (textLen > limit) out += "...";
    return "\"" + out + "\"";
  }
  char hex[4];
  for (size_t i = 0; i < n && i < limit; ++i) {
    // Without the cast a negative char would be widened and print as ffffffff instead of ff. Two
    // digits and the NUL fit in hex.
    std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(data[i]));
    if (i) out += ' ';
    out += hex;
  }
  if (n > limit) out += " ...";
  return out;
}

namespace {
// Blocking and waiting both use this one set. A signal that is waited for but not blocked could
// still end the process by its default action.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void BlockStopSignals() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

namespace {
// Written by whichever thread takes the signal and read from others, hence atomic.
std::atomic<bool> g_stopRequested{false};
}  // namespace

void WatchStopSignals(bool note) {
  std::thread([note] {
    sigset_t set = StopSignals();
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    g_stopRequested = true;
    ZephComSetExitFlag();
    // A synchronous request already waiting keeps waiting for its answer
    // until its time-out: a second signal ends the process at once.
    static const char kNote[] =
        "zephcom: stopping (a request already sent waits for its answer until its time-out; "
        "a second Ctrl-C quits at once)\n";
    if (note && ::write(STDERR_FILENO, kNote, sizeof kNote - 1) < 0) {
    }
    while (sigwait(&set, &sig) != 0) {
    }
    static const char kQuit[] = "zephcom: quit at once (second signal)\n";
    if (note && ::write(STDERR_FILENO, kQuit, sizeof kQuit - 1) < 0) {
    }
    RemoveStatusSocket();
    std::fflush(nullptr);
    std::_Exit(kExitFailure);
  }).detach();
}

void QuitOnNextStopSignal() {
  static const char kNote[] = "zephcom: stopping (a second Ctrl-C quits at once)\n";
  if (::write(STDERR_FILENO, kNote, sizeof kNote - 1) < 0) {
  }
  std::thread([] {
    sigset_t set = StopSignals();
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    static const char kQuit[] = "zephcom: quit at once (second signal)\n";
    if (::write(STDERR_FILENO, kQuit, sizeof kQuit - 1) < 0) {
    }
    RemoveStatusSocket();
    std::fflush(nullptr);
    std::_Exit(kExitFailure);
  }).detach();
}

bool StopRequested() { return g_stopRequested; }

// Each round tests the exit flag, then until, then the deadline, and only then sleeps in
// sigtimedwait. A zero timeout therefore still calls until once. The result -1 covers both until
// and the time-out, so the caller can't tell them apart from it.
int WaitForStopOr(const std::function<bool()>& until, std::chrono::milliseconds timeout) {
  sigset_t set = StopSignals();
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (ZephComIsExit()) return 0;
    if (until && until()) return -1;
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    // 200,000,000 ns is 200 ms. The deadline is looked at only between steps, so a timeout of 250
    // ms ends after about 400 ms.
    timespec step{0, 200 * 1000 * 1000};
    int sig = sigtimedwait(&set, nullptr, &step);
    if (sig > 0) {
      g_stopRequested = true;
      return sig;
    }
  }
}

// Ten years (87,600 hours) serves as no deadline; a value such as milliseconds::max() could
// overflow when added to the clock's present time.
int WaitForStop() { return WaitForStopOr(nullptr, std::chrono::hours(24 * 365 * 10)); }

// Searches a fresh status snapshot. An IPv6 address gets brackets so that its port stays distinct:
// "::1" with port 5000 becomes "[::1]:5000", the form ParseHostPort reads.
std::string PeerOf(const std::string& key) {
  ZephComStatus status;
  Orvo_Com_Mgr::Instance()->get_status(status);
  for (const ZephComConnStatus& c : status.connections) {
    if (c.key != key || c.peer_addr.empty()) continue;
    const bool v6 = c.peer_addr.find(':') != std::string::npos;
    return (v6 ? "[" + c.peer_addr + "]" : c.peer_addr) + ":" + std::to_string(c.peer_port);
  }
  return std::string();
}

int NoticeProcessor::process_message(Msg_Frame* frame) {
  const Msg_Header& h = frame->header_;
  bool up = h.nCmdCode_ == CMD_CONN_SUCCESS;
  char key[64];
  // Must match the key format of the manager's status table, or PeerOf finds nothing. Three ints
  // of up to 11 characters, three separators and the NUL need 37 bytes at most.
  std::snprintf(key, sizeof key, "#%d_%d_%d", h.nSendProcID_, h.nRecvProcID_, h.nTrapRecvID_);
  // The peer as the table shows it; a lost accepted connection has left the
  // table already, so its address is the one seen when it came up.
  std::string peer = print_ ? PeerOf(key) : std::string();
  {
    // Taken after PeerOf, so the manager is not called while lock_ is held.
    std::lock_guard<std::mutex> hold(lock_);
    if (print_) {
      // For a key never seen with an address, operator[] adds an empty entry; peer then stays
      // empty and the line ends after the key.
      if (peer.empty()) peer = peers_[key];
      else peers_[key] = peer;
    }
    if (up) {
      ++ups_;
    } else {
      ++downs_;
    }
  }
  if (print_) {
    std::time_t now = std::time(nullptr);
    char when[32];
    std::strftime(when, sizeof when, "%H:%M:%S", std::localtime(&now));
    std::fprintf(zephcom::Out(), "%s %s %s%s%s\n", when, up ? "connected   " : "disconnected", key,
                peer.empty() ? "" : " ", peer.c_str());
    std::fflush(zephcom::Out());
  }
  return 0;
}

// Takes the lock because process_message may be counting in another thread.
int NoticeProcessor::ups() const {
  std::lock_guard<std::mutex> hold(lock_);
  return ups_;
}

int NoticeProcessor::downs() const {
  std::lock_guard<std::mutex> hold(lock_);
  return downs_;
}

ClientSession::ClientSession(bool printNotices, bool verbose)
    : mgr(Orvo_Com_Mgr::Instance()),
      notices(mgr->get_thread_mgr(), printNotices),
      answers(mgr->get_thread_mgr(), verbose) {}

std::string ClientSession::Start(int procId, const std::vector<Endpoint>& receivers,
                                 bool fromDatabase) {
  if (mgr->InitEnv(procId) != 0) return "InitEnv failed";
  notices.open(1);
  answers.open(1);
  mgr->register_msg_processor(CMD_CONN_SUCCESS, &notices);
  mgr->register_msg_processor(CMD_CONN_FAIL, &notices);
  mgr->register_msg_processor(CMD_TEST_ECHO, &answers);
  if (mgr->startClient(fromDatabase) != 0) {
    return "the client could not start (see " + RunLogPath(procId, 0) + ")";
  }
  NoteStatusSocket();
  for (const Endpoint& e : receivers) {
    ServerStructInfo info;
    info.lServerID = e.id;
    std::snprintf(info.strServerName, sizeof info.strServerName, "receiver-%d", e.id);
    std::snprintf(info.strServerIP, sizeof info.strServerIP, "%s", e.ip.c_str());
    info.lServerLstPort = e.port;
    if (mgr->AddNewTrapReceiver(info) != 0) {
      return "receiver " + std::to_string(e.id) + " could not be added (same id twice?)";
    }
  }
  return std::string();
}

// closed_ makes a second call do nothing, so an explicit Close followed by the destructor closes
// the manager once.
void ClientSession::Close() {
  if (closed_) return;
  closed_ = true;
  std::fflush(zephcom::Out());
  mgr->close(0);
}

// The static count remembers what was already printed. With 2 reported and 5 refused now, it
// prints the latest peer and " and 2 more" (5 - 2 - 1).
bool PrintRefusals() {
  static uint64_t reported = 0;
  ZephComStatus status;
  Orvo_Com_Mgr::Instance()->get_status(status);
  const uint64_t refused = status.process.refused_peers;
  if (refused > reported) {
    std::time_t now = std::time(nullptr);
    char when[32];
    std::strftime(when, sizeof when, "%H:%M:%S", std::localtime(&now));
    std::fprintf(zephcom::Out(), "%s refused     %s%s: not in the allow list (ZEPHCOM_ALLOW_PEERS or "
                "<root>/etc/allow_peers.conf)\n",
                when, status.process.last_refused_peer.c_str(),
                refused - reported > 1 ? (" and " + std::to_string(refused - reported - 1) + " more").c_str() : "");
    std::fflush(zephcom::Out());
    reported = refused;
  }
  return false;
}

namespace {
std::mutex g_socketLock;
std::string g_socket;  // guarded by g_socketLock
}  // namespace

void NoteStatusSocket() {
  ZephComStatus status;
  Orvo_Com_Mgr::Instance()->get_status(status);
  std::lock_guard<std::mutex> hold(g_socketLock);
  g_socket = status.process.status_socket;
}

void RemoveStatusSocket() {
  std::lock_guard<std::mutex> hold(g_socketLock);
  if (!g_socket.empty()) ::unlink(g_socket.c_str());
  g_socket.clear();
}

void EndWithoutClose(int rc) {
  RemoveStatusSocket();
  ZephComRunLog("zephcom: done; the process ends without Orvo_Com_Mgr::close", 0, 1);
  ZephComFlushLogs();
  std::fflush(nullptr);
  std::_Exit(rc);
}

std::string RunLogPath(int procId, int trapId) {
  const char* root = std::getenv("ORVO");
  return std::string(root != nullptr ? root : "") + "/var/logs/runlog/OrvoComLog_p" +
         std::to_string(procId) + "_r" + std::to_string(trapId) + "_runlog.log";
}

// An empty ORVO counts as unset. The chosen folder goes back into the environment because
// RunLogPath reads it from there; without HOME the folder is named after the user id.
void EnsureRoot() {
  const char* root = std::getenv("ORVO");
  if (root != nullptr && *root != '\0') return;
  const char* home = std::getenv("HOME");
  std::string dir;
  if (home != nullptr && *home != '\0') {
    dir = std::string(home) + "/.zephcom";
  } else {
    dir = "/tmp/zephcom-" + std::to_string(static_cast<long>(getuid()));
  }
  ::mkdir(dir.c_str(), 0755);
  ::setenv("ORVO", dir.c_str(), 1);
}

namespace {

// Makes dir and its missing parents; false with errno set.
bool MakeDirs(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    errno = ENOTDIR;
    return false;
  }
  const size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !MakeDirs(dir.substr(0, slash))) return false;
  return ::mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST;
}

}  // namespace

bool PrepareRoot(RootUse use, std::string& error) {
  EnsureRoot();
  std::string root = std::getenv("ORVO");
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  struct stat st;
  const bool exists = ::stat(root.c_str(), &st) == 0;
  if (use == kRootReads) {
    if (!exists) {
      error = "the root directory " + root + " does not exist (--root or ORVO names it): " +
              "nothing runs there";
      return false;
    }
    if (!S_ISDIR(st.st_mode)) {
      error = "the root " + root + " is not a directory (--root or ORVO names it)";
      return false;
    }
    return true;
  }
  if (exists && !S_ISDIR(st.st_mode)) {
    error = "the root " + root + " is not a directory (--root or ORVO names it)";
    return false;
  }
  if (!MakeDirs(root)) {
    error = "cannot make the root directory " + root + ": " + std::strerror(errno);
    return false;
  }
  if (::access(root.c_str(), W_OK | X_OK) != 0) {
    error = "cannot write in the root directory " + root + ": " + std::strerror(errno);
    return false;
  }
  for (const char* sub : {"/var/run", "/var/logs/runlog", "/var/logs/qcdlog"}) {
    if (!MakeDirs(root + sub)) {
      error = "cannot make " + root + sub + " (status socket and logs live there): " +
              std::strerror(errno);
      return false;
    }
  }
  return true;
}

}  // namespace zephcom
