/*
 * Formats trace texts into message blocks and writes those of enabled levels to the run log. A
 * caller builds a block with setBody and hands it to trace, which releases it whether or not it
 * was written. The starting level is read when Instance first creates the client.
 */
#include "trace/trace_client.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <ace/Message_Block.h>

namespace ORVOcommon {

namespace {
int LevelSetting() {
  const char* text = std::getenv("ZEPHCOM_TRACE_LEVEL");
  if (text == nullptr || *text == '\0') return 0;
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  // Text such as "3x" or "-1" gives 0, which leaves traces off.
  if (end == text || *end != '\0' || v < 0) return 0;
  return v > 1000 ? 1000 : static_cast<int>(v);
}
}  // namespace

TraceClient::TraceClient() : max_level_(LevelSetting()), run_log_("", "", "") {}

TraceClient* TraceClient::Instance() {
  static TraceClient client;
  return &client;
}

ACE_Message_Block* TraceClient::setBody(const char* format, ...) {
  if (format == nullptr) return nullptr;
  char text[1024];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n < 0) return nullptr;
  // vsnprintf returns the length the whole text needs, so 2000 is cut to the 1023 bytes really
  // stored.
  size_t len = static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1;
  auto* block = new (std::nothrow) ACE_Message_Block(len + 1);
  if (block == nullptr) return nullptr;
  if (block->copy(text, len + 1) != 0) {
    block->release();
    return nullptr;
  }
  return block;
}

void TraceClient::trace(int level, int module, ACE_Message_Block* body) {
  if (body == nullptr) return;
  if (checkValid(level, module)) {
    const char* text = body->rd_ptr();
    size_t len = body->length();
    // setBody counts the terminator in the block's length; it is not part of the text.
    if (len > 0 && text[len - 1] == '\0') --len;
    char head[48];
    std::snprintf(head, sizeof head, "trace L%d M%d", level, module);
    run_log_.RunLog(head, exam::CDebugKit::kDebug, "%.*s", static_cast<int>(len), text);
  }
  body->release();
}

}  // namespace ORVOcommon
