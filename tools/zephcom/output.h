// Where the tool's own lines go. The library prints a few lines of its own on
// the process's standard output when it starts ("Orvo_Com_Mgr::StartEventLoop:
// begin thread(...)", "init_acceptor,accepting at PORT"). A subcommand that
// starts the library calls SeparateLibraryOutput first: from then on the
// process's standard output is standard error, so those lines land there, and
// the tool writes its own lines through Out() to the standard output it was
// given. Standard output thus carries the tool's lines only.
#ifndef ZEPHCOM_TOOL_OUTPUT_H
#define ZEPHCOM_TOOL_OUTPUT_H

#include <cstdio>

namespace zephcom {

// The tool's standard output (stdout until SeparateLibraryOutput).
FILE* Out();
// Call before the library starts; line-buffers both streams.
void SeparateLibraryOutput();

}  // namespace zephcom

#endif
