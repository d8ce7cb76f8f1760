#include "osadapter/orvo_os.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

namespace ORVO_OS {

namespace {

// Paths are bytes on Linux: UTF-8 text (or a caller that names no encoding)
// is handed to the kernel as it is.
bool PassesThrough(const char* encoding) {
  if (encoding == nullptr || *encoding == '\0') return true;
  return ::strcasecmp(encoding, "UTF-8") == 0 || ::strcasecmp(encoding, "UTF8") == 0;
}

// readdir(3) is safe on different streams at once, not on one stream from two
// threads; readdir_r promises that too, so calls are serialised.
std::mutex& ReadDirLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

FILE* fopen(const char* path, const char* mode, const char* encoding) {
  if (path == nullptr || mode == nullptr || !PassesThrough(encoding)) {
    errno = EINVAL;
    return nullptr;
  }
  return std::fopen(path, mode);
}

int unlink(const char* path, const char* encoding) {
  if (path == nullptr || !PassesThrough(encoding)) {
    errno = EINVAL;
    return -1;
  }
  return ::unlink(path);
}

int mkdir(const char* dir, mode_t mode, const char* encoding) {
  if (dir == nullptr || *dir == '\0' || !PassesThrough(encoding)) {
    errno = EINVAL;
    return -1;
  }
  std::string path(dir);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return 0;
    errno = ENOTDIR;
    return -1;
  }
  // Create each missing component from the top down.
  for (size_t pos = path.find('/', 1);; pos = path.find('/', pos + 1)) {
    const std::string part = path.substr(0, pos);
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return -1;
    if (pos == std::string::npos) break;
  }
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  errno = ENOTDIR;
  return -1;
}

ACE_DIR* opendir(const char* dir, const char* encoding) {
  if (dir == nullptr || !PassesThrough(encoding)) {
    errno = EINVAL;
    return nullptr;
  }
  return ::opendir(dir);
}

int readdir_r(ACE_DIR* dir, struct dirent* entry, struct dirent** result, const char* encoding) {
  if (result != nullptr) *result = nullptr;
  if (dir == nullptr || entry == nullptr || result == nullptr) return EINVAL;
  if (!PassesThrough(encoding)) return EINVAL;

  std::lock_guard<std::mutex> hold(ReadDirLock());
  errno = 0;
  const struct dirent* next = ::readdir(dir);
  if (next == nullptr) return errno;  // 0 at the end of the directory
  entry->d_ino = next->d_ino;
  entry->d_off = next->d_off;
  entry->d_reclen = next->d_reclen;
  entry->d_type = next->d_type;
  // d_name is NAME_MAX + 1 bytes in both; copy bounded and always terminate.
  const size_t length = ::strnlen(next->d_name, sizeof entry->d_name - 1);
  std::memcpy(entry->d_name, next->d_name, length);
  entry->d_name[length] = '\0';
  *result = entry;
  return 0;
}

int closedir(ACE_DIR* dir) {
  if (dir == nullptr) return 0;
  return ::closedir(dir);
}

}  // namespace ORVO_OS
