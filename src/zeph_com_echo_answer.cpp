#include "zeph_com_echo_answer.h"

#include <cstring>

#include <ace/OS_NS_stdio.h>

void ZephComEchoAnswer(const char* body, int length, char* answer) {
  const size_t size = static_cast<size_t>(length) + 1;
  std::memset(answer, 0, size);
  std::strncpy(answer, body, static_cast<size_t>(length));
  // The echo text cut to fit, followed (when the request is longer) by its
  // zero byte and the rest of the request's own text.
  ACE_OS::snprintf(answer, size, "   BACK. BACK.\n");
}
