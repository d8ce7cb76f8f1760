// STUB: replaced by Com_Message_Processor.
#include "zeph_com_message_processor.h"
Com_Message_Processor::Com_Message_Processor(ACE_Thread_Manager* m)
    : ACE_Task<ACE_MT_SYNCH>(m), thread_count_(0), queue_full_flag_(0), dispatch_count_(0) {}
Com_Message_Processor::~Com_Message_Processor() {}
int Com_Message_Processor::open(int) { return 0; }
int Com_Message_Processor::process_message(Msg_Frame*) { return 0; }
int Com_Message_Processor::svc() { return 0; }
