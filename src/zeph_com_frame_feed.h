// A seam of the frame reader: bytes handed to a handler's reading and
// dispatching code (handle_input, receive_frame, take_frame, dispatch_frame)
// in place of its socket, so that the reader's fuzz target runs that code
// without a socket pair per input. The library itself never uses it.
#ifndef ZEPH_COM_FRAME_FEED_H
#define ZEPH_COM_FRAME_FEED_H

#include <sys/types.h>

#include <cstddef>

class Orvo_Svc_Handler;

struct ZephComFrameFeed {
  const char* data = nullptr;  // bytes not yet read
  size_t left = 0;
  bool closed = false;  // once every byte is read: the peer has closed (else: would block)

  // One input callback of handler, as the reactor makes it, reading from
  // feed: 0 to stay registered, -1 to be closed.
  static int Input(Orvo_Svc_Handler& handler, ZephComFrameFeed& feed);
  // An outbound handler's registration offered acknowledged delivery (when
  // the mode is on): the input may answer it.
  static void Offer(Orvo_Svc_Handler& handler);
  // What one recv of at most n bytes gives: a count, 0 (closed) or -1 with errno.
  ssize_t Read(char* to, size_t n);
};

#endif
