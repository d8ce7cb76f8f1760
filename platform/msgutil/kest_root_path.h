// Stand-in for the message utility library: where the installation's root
// directory is. It reads the environment variable ORVO and nothing else.
#ifndef KEST_ROOT_PATH_H
#define KEST_ROOT_PATH_H

#include <string>

#pragma GCC visibility push(default)  // the platform library's interface

// Non-zero and out set to the root directory when ORVO is set and not empty; 0 otherwise.
int KestGetRootPath(std::string& out);

#pragma GCC visibility pop

#endif
