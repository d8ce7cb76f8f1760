// The debug manager: ACE's output of every thread goes to the file named from
// the stem while it is initialised, LM_DEBUG can be silenced, and Destroy
// puts ACE's output back on standard error.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include <ace/Log_Msg.h>

#include "debugmgr/orvo_debug_mgr.h"
#include "test_support.h"
#include "zeph_com_diag.h"

namespace {

using namespace std::chrono_literals;

// Each test points ACE's log output at a file through the single OrvoDebugMgr, logs tagged lines,
// and looks for the tags in that file and in the captured standard error. Init switches the output
// and Destroy undoes it, so each test ends its manager's work before the next begins. Because that
// state is process-wide, the temporary root and the capture are set up before Init or any logging.
// Output may arrive late, so checks for presence poll or follow a flush, and checks for absence
// come after them.
bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// One ACE line of each kind from this thread and from a thread ACE did not start.
void log_from_two_threads(const std::string& tag) {
  // %C takes a narrow string whatever character type ACE was built with, which is why c_str() can
  // be passed directly.
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("***(%D) debug %C main\n"), tag.c_str()));
  ACE_ERROR((LM_ERROR, ACE_TEXT("***(%D) error %C main\n"), tag.c_str()));
  // The join keeps the captured reference to tag valid and guarantees that all four lines have
  // been issued on return, with the error from the other thread last.
  std::thread([&tag] {
    ACE_DEBUG((LM_DEBUG, ACE_TEXT("debug %C other\n"), tag.c_str()));
    ACE_ERROR((LM_ERROR, ACE_TEXT("error %C other\n"), tag.c_str()));
  }).join();
}

TEST(DebugMgr, SendsAceOutputOfEveryThreadToTheFileAndDestroyPutsItBack) {
  ::unsetenv("ZEPHCOM_ACE_DEBUG");
  zt::TempRoot root;
  zt::RunLogCapture stderr_capture;
  const std::string dir = root.path() + "/var/logs/qcdlog";
  OrvoDebugMgr* mgr = OrvoDebugMgr::Instance();
  ASSERT_TRUE(mgr->Init("OrvoComLog_p3_r2_", "", dir, "", true, false));
  // The stem's trailing underscore is dropped before the suffix is added: OrvoComLog_p3_r2_
  // becomes OrvoComLog_p3_r2.ace.log.
  const std::string path = dir + "/OrvoComLog_p3_r2.ace.log";
  EXPECT_EQ(mgr->FilePath(), path);
  // The dated debug-log files' clean-up takes names containing the stem.
  EXPECT_FALSE(contains(path.substr(dir.size()), "OrvoComLog_p3_r2_"));

  log_from_two_threads("during");
  // Error lines are written at once; the debug lines by the next drain.
  EXPECT_TRUE(zt::wait_for([&] { return contains(zt::read_file(path), "error during other"); }, 2s));
  EXPECT_TRUE(zt::wait_for([&] { return contains(zt::read_file(path), "debug during other"); }, 2s));
  // Read only after both waits: the other thread logs after this one, so the main lines can be
  // checked without polling.
  const std::string text = zt::read_file(path);
  EXPECT_TRUE(contains(text, "] [1] ***(")) << text;  // ACE's %D expanded, level error
  EXPECT_TRUE(contains(text, "error during main"));
  EXPECT_TRUE(contains(text, "debug during main"));
  EXPECT_FALSE(contains(stderr_capture.text(), "during"));

  OrvoDebugMgr::Destroy();
  // A fresh tag lets the same file and capture be searched again without matching the earlier
  // lines.
  log_from_two_threads("after");
  // This is the last line issued, so once it has arrived the earlier debug line can be checked at
  // once.
  EXPECT_TRUE(stderr_capture.wait_contains("error after other"));
  EXPECT_TRUE(stderr_capture.contains("debug after main"));
  EXPECT_FALSE(contains(zt::read_file(path), "after"));
}

TEST(DebugMgr, SettingSilencesDebugLinesUntilDestroy) {
  ::setenv("ZEPHCOM_ACE_DEBUG", "0", 1);
  zt::TempRoot root;
  zt::RunLogCapture stderr_capture;
  const std::string dir = root.path() + "/logs";
  ASSERT_TRUE(OrvoDebugMgr::Instance()->Init("Quiet_p1_r0_", "", dir, "", true, false));
  log_from_two_threads("quiet");
  // Flush replaces polling here, so a debug line missing from the text below was silenced and not
  // merely still waiting to be written.
  OrvoDebugMgr::Instance()->Flush();
  const std::string text = zt::read_file(dir + "/Quiet_p1_r0.ace.log");
  EXPECT_TRUE(contains(text, "error quiet main"));
  EXPECT_TRUE(contains(text, "error quiet other"));
  EXPECT_FALSE(contains(text, "debug quiet")) << text;
  EXPECT_FALSE(contains(stderr_capture.text(), "debug quiet"));

  OrvoDebugMgr::Destroy();  // ACE's own priority mask is back
  log_from_two_threads("loud");
  EXPECT_TRUE(stderr_capture.wait_contains("debug loud other"));
}

TEST(DebugMgr, DebugStartUpAndReleaseDriveIt) {
  ::unsetenv("ZEPHCOM_ACE_DEBUG");
  zt::TempRoot root;
  zt::RunLogCapture stderr_capture;
  // No directory is passed, yet the file is expected under root, so the TempRoot must exist before
  // this call. The argument 2 appears as r2 in the file name.
  ASSERT_EQ(OrvoComInitDebug(2), 1);
  const std::string path = root.path() + "/var/logs/qcdlog/OrvoComLog_p0_r2.ace.log";
  ACE_ERROR((LM_ERROR, ACE_TEXT("started %d\n"), 2));
  EXPECT_TRUE(zt::wait_for([&] { return contains(zt::read_file(path), "started 2"); }, 2s));
  OrvoComReleaseDebug();
  ACE_ERROR((LM_ERROR, ACE_TEXT("released %d\n"), 2));
  EXPECT_TRUE(stderr_capture.wait_contains("released 2"));
  EXPECT_FALSE(contains(zt::read_file(path), "released"));
}

TEST(DebugMgr, SecondInitMovesTheOutputAndDestroyStillRestoresStderr) {
  ::unsetenv("ZEPHCOM_ACE_DEBUG");
  zt::TempRoot root;
  zt::RunLogCapture stderr_capture;
  OrvoDebugMgr* mgr = OrvoDebugMgr::Instance();
  ASSERT_TRUE(mgr->Init("First_", "", root.path(), "", true, false));
  ACE_ERROR((LM_ERROR, ACE_TEXT("to first\n")));
  // There is deliberately no Destroy between the two calls: Init on a manager already in use must
  // switch files by itself.
  ASSERT_TRUE(mgr->Init("Second_", "", root.path(), "", true, false));
  ACE_ERROR((LM_ERROR, ACE_TEXT("to second\n")));
  mgr->Flush();
  EXPECT_TRUE(contains(zt::read_file(root.path() + "/First.ace.log"), "to first"));
  EXPECT_FALSE(contains(zt::read_file(root.path() + "/First.ace.log"), "to second"));
  EXPECT_TRUE(contains(zt::read_file(root.path() + "/Second.ace.log"), "to second"));
  // One Destroy is enough after two Inits, and it must lead back to standard error, not to the
  // first file.
  OrvoDebugMgr::Destroy();
  ACE_ERROR((LM_ERROR, ACE_TEXT("back on stderr\n")));
  EXPECT_TRUE(stderr_capture.wait_contains("back on stderr"));
  EXPECT_FALSE(stderr_capture.contains("to first"));
}

TEST(DebugMgr, UnusableDirectoryLeavesAceOutputAlone) {
  zt::TempRoot root;
  zt::RunLogCapture stderr_capture;
  // A regular file used as a parent directory makes creating the subdirectory fail even for a user
  // whom permissions would not stop.
  const std::string file = root.path() + "/plain-file";
  FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_FALSE(OrvoDebugMgr::Instance()->Init("S_", "", file + "/sub", "", true, false));
  // A failed Init must leave no path behind, so an empty FilePath means that no file is in use.
  EXPECT_EQ(OrvoDebugMgr::Instance()->FilePath(), "");
  ACE_ERROR((LM_ERROR, ACE_TEXT("still on stderr\n")));
  EXPECT_TRUE(stderr_capture.wait_contains("still on stderr"));
  OrvoDebugMgr::Destroy();
}

}  // namespace
