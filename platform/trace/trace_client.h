// Stand-in for the trace library: traces by level and module, enabled by a
// setting. (Minimal first version: nothing is enabled.)
#ifndef TRACE_CLIENT_H
#define TRACE_CLIENT_H

class ACE_Message_Block;

namespace ORVOcommon {

class TraceClient {
 public:
  static TraceClient* Instance();
  // True when traces of this level and module are written (one compare).
  bool checkValid(int level, int module) const;
  // Formats the text into a new block (null on failure); trace() takes it over.
  ACE_Message_Block* setBody(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void trace(int level, int module, ACE_Message_Block* body);

 private:
  TraceClient();
  int max_level_;  // levels 1..max_level_ are enabled; 0 means none
};

}  // namespace ORVOcommon

#endif
