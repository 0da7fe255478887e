/*
 * Checks that loading a window module from a missing file or from a non-module file throws
 * WindowError naming the path, suggesting --browser and carrying a non-empty stack.
 */
#include "app/window.h"

#include <gtest/gtest.h>

#include "common/atomic_file.h"
#include "sandbox.h"

namespace corvane {
namespace {

TEST(WindowModule, AMissingOrBrokenModuleIsAWindowErrorWithTheStack) {
  testing::Sandbox box;
  write_file_atomic(box / "not-a-module.so", "just text");
  for (const auto& path : {box / "missing.so", box / "not-a-module.so"}) {
    SCOPED_TRACE(path);
    try {
      (void)load_window_module(path);
      // Reaching this line means a bad file loaded, which fails the case.
      ADD_FAILURE() << "loaded";
    } catch (const WindowError& e) {
      EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos);
      EXPECT_NE(std::string(e.what()).find("--browser"), std::string::npos);
      EXPECT_FALSE(e.stack().empty());
    }
  }
}

}  // namespace
}  // namespace corvane
