// The version: the macros of the generated header, the loaded library's
// ZephComVersion() and the library's file name (its soname) agree.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <string>

#include "zeph_com_version.h"

namespace {

TEST(Version, MacrosFunctionAndSonameAgree) {
  const std::string text = std::to_string(ZEPHCOM_VERSION_MAJOR) + "." +
                           std::to_string(ZEPHCOM_VERSION_MINOR) + "." +
                           std::to_string(ZEPHCOM_VERSION_PATCH);
  EXPECT_EQ(text, ZEPHCOM_VERSION_STRING);
  EXPECT_EQ(ZEPHCOM_VERSION,
            ZEPHCOM_VERSION_MAJOR * 10000 + ZEPHCOM_VERSION_MINOR * 100 + ZEPHCOM_VERSION_PATCH);
  ASSERT_NE(ZephComVersion(), nullptr);
  EXPECT_STREQ(ZephComVersion(), ZEPHCOM_VERSION_STRING);

  // The loader found the library by its soname, which carries the major version.
  Dl_info where{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&ZephComVersion), &where), 0);
  const std::string file = where.dli_fname;
  const std::string soname = "libzephcom.so." + std::to_string(ZEPHCOM_VERSION_MAJOR);
  EXPECT_EQ(file.substr(file.rfind('/') + 1), soname) << file;
}

}  // namespace
