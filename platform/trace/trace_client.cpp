#include "trace/trace_client.h"

#include <cstdarg>
#include <cstdio>

#include <ace/Message_Block.h>

namespace ORVOcommon {

TraceClient::TraceClient() : max_level_(0) {}

TraceClient* TraceClient::Instance() {
  static TraceClient client;
  return &client;
}

bool TraceClient::checkValid(int level, int) const { return level <= max_level_; }

ACE_Message_Block* TraceClient::setBody(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n < 0) return nullptr;
  size_t len = static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1;
  auto* block = new (std::nothrow) ACE_Message_Block(len + 1);
  if (block == nullptr) return nullptr;
  block->copy(text, len + 1);
  return block;
}

void TraceClient::trace(int, int, ACE_Message_Block* body) {
  if (body != nullptr) body->release();
}

}  // namespace ORVOcommon
