// Process-wide values: the local process id (set by InitEnv).
#ifndef ZEPH_COM_PROCESS_H
#define ZEPH_COM_PROCESS_H

int ZephComLocalProcId();
void ZephComSetLocalProcId(int procId);

#endif
