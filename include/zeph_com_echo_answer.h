/// @file
/// The answer of the default processor to a CMD_TEST_ECHO request, shared with
/// hosts that answer the same way without the default processor's printing.
#ifndef ZEPH_COM_ECHO_ANSWER_H
#define ZEPH_COM_ECHO_ANSWER_H

#include <cstddef>

#include "zeph_com_export.h"

/// Writes into answer (length + 1 bytes) the answer to a request body of
/// length bytes: the request's text up to its first zero byte, zeros after
/// it, then "   BACK. BACK.\n" and its ending zero written over the start,
/// cut to fit. The answer is the first length bytes. length must not be negative.
ZEPHCOM_EXPORT void ZephComEchoAnswer(const char* body, int length, char* answer);

#endif
