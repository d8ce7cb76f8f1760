/*
 * Keeps the tool's lines on the original standard output by duplicating its descriptor before
 * pointing descriptor 1 at standard error.
 */
#include "output.h"

#include <unistd.h>

namespace zephcom {
namespace {
FILE* g_out = nullptr;
}  // namespace

FILE* Out() { return g_out != nullptr ? g_out : stdout; }

void SeparateLibraryOutput() {
  if (g_out != nullptr) return;
  // Text already buffered must leave before descriptor 1 changes its target.
  std::fflush(stdout);
  const int fd = ::dup(STDOUT_FILENO);
  FILE* out = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
  if (out == nullptr) {
    if (fd >= 0) ::close(fd);
    return;  // the library's lines then stay on standard output
  }
  std::setvbuf(out, nullptr, _IOLBF, 0);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::fclose(out);
    return;
  }
  // Set last, so after a failure Out() still returns stdout.
  g_out = out;
}

}  // namespace zephcom
