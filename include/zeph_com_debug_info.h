/// @file
/// OrvoComDebugInfo: the buffered debug log. Any thread hands it a line; the
/// caller only stamps the line (time and thread id) and queues it, and one
/// writer thread of its own writes the lines in order to the log file under
/// `<root>/var/logs/qcdlog/`, to standard output, or to both. A file that has
/// grown past 5 MiB is followed by a new dated one; at most 10 tracked files
/// are kept.
#ifndef ZEPH_COM_DEBUG_INFO_H
#define ZEPH_COM_DEBUG_INFO_H

#include <atomic>
#include <cstdio>
#include <list>
#include <string>

#include <ace/Message_Queue.h>
#include <ace/Synch.h>
#include <ace/Thread_Mutex.h>

#include "zeph_com_export.h"

class ACE_Thread_Manager;

/// One queued line. A unit whose two pointers are both null is the stop marker.
struct ZEPHCOM_EXPORT OrvoComOutDataUnit {
  /// An empty unit (both pointers null: the stop marker).
  OrvoComOutDataUnit();
  ~OrvoComOutDataUnit();  ///< releases pTimeStamp, then pOutStr
  OrvoComOutDataUnit(const OrvoComOutDataUnit&) = delete;
  OrvoComOutDataUnit& operator=(const OrvoComOutDataUnit&) = delete;

  char* pOutStr;           ///< owned (new[]): NUL-terminated copy of the caller's text
  char* pTimeStamp;        ///< owned (new[40]): ACE timestamp taken when the line was added
  unsigned int nThreadID;  ///< OS id of the thread that added the line
  bool bToScreen;          ///< the line goes to standard output
  bool bToFile;            ///< the line goes to the log file
};

/// The buffered debug log writer of the process (a singleton); see the file's
/// description.
class ZEPHCOM_EXPORT OrvoComDebugInfo {
 public:
  /// The writer, created on first use; null once the exit flag is set or while
  /// the debug start-up (OrvoComInitDebug) has not prepared root and stem.
  static OrvoComDebugInfo* Instance();
  /// Writes every line queued so far, stops the writer and deletes it; the
  /// debug start-up must run again before Instance() can create a new one.
  /// Must not run while another thread still uses the instance.
  static void Destroy();

  /// Queues one line (any thread). toScreen / toFile count as true only when 1.
  /// Costs the caller one timestamp, one copy and one enqueue; never touches the file.
  void AddOutputString(char* text, int toScreen, int toFile);
  /// Writes one unit (writer thread).
  void OutputString(OrvoComOutDataUnit* unit);
  /// Closes the current file and opens the next dated one (writer thread).
  void SwitchLogFile();
  /// The writer thread's loop; arg is the instance.
  static void HandleOutputStringLoop(void* arg);
  /// Rebuilds the list of tracked files from the log directory, oldest first.
  void ReadLogFile();

 private:
  friend struct OrvoComDebugInfoProbe;  ///< white-box tests

  OrvoComDebugInfo();
  ~OrvoComDebugInfo();
  OrvoComDebugInfo(const OrvoComDebugInfo&) = delete;
  OrvoComDebugInfo& operator=(const OrvoComDebugInfo&) = delete;

  /// Opens the next dated file of the log directory; its path in path, null on failure.
  FILE* OpenNewLogFile(std::string& path);
  /// Writes n bytes to the open file and counts them in m_nFileSize.
  void WriteCounted(const char* text, size_t n);
  /// Writes "Current date&time:<timeStamp>" to the open file.
  void WriteDateLine(const char* timeStamp, bool counted);

  FILE* m_pFile;                 ///< current log file, null while none is open (writer thread)
  unsigned int m_nFileSize;      ///< bytes written to the current file (writer thread)
  ACE_Message_Queue<ACE_MT_SYNCH> m_OutputQueue;  ///< one block per line, wrapping its unit
  std::atomic<bool> m_bRunning;  ///< set by the writer while its loop runs
  std::atomic<bool> m_bStop;     ///< set by the destructor: finish the queue and stop
  ACE_Thread_Manager* m_pComDebugThdMgr;  ///< holds only the writer thread
  std::atomic<unsigned long> m_nWriterTid;  ///< OS id of the writer thread, 0 until it runs
  std::list<std::string> m_lstLogFile;    ///< files rotation may delete, oldest first
  ACE_Thread_Mutex m_lstLogFileLock;      ///< guards m_lstLogFile (writer and ReadLogFile's caller)
  /// The singleton; read and written with acquire/release ordering.
  static OrvoComDebugInfo* m_pComInstance;
};

#endif
