// The running program's image: its executable's path, and the fresh image that restart starts,
// which inherits no descriptor above 2.
#include "platform/process_image.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "support/forked_child.h"

namespace brim::platform {
namespace {

TEST(ProcessImage, KnowsItsOwnExecutable) {
  auto path = current_executable_path();
  ASSERT_TRUE(path.has_value());
  EXPECT_TRUE(path->is_absolute());
  EXPECT_EQ(path->filename(), "platform_tests");
}

TEST(ProcessImage, AFreshImageKeepsOnlyTheStandardDescriptors) {
  const auto outcome = testing::run_forked([] {
    // Descriptors of every kind this process could hold, inheritable on purpose.
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) return;
    ::dup2(pipe_ends[0], 57);
    ::open("/dev/null", O_RDONLY);
    ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::printf("before the restart\n");  // buffered: the restart flushes it
    // The shell's test builtin only looks at each entry: listing the folder would open one more.
    exec_fresh_image("/bin/sh", {"sh", "-c",
                                 "i=0; while [ $i -lt 1024 ]; do "
                                 "[ -e /proc/self/fd/$i ] && printf '%s ' $i; i=$((i+1)); done"});
  });
  ASSERT_TRUE(outcome.ended);
  ASSERT_TRUE(WIFEXITED(outcome.wait_status)) << outcome.err;
  EXPECT_EQ(WEXITSTATUS(outcome.wait_status), 0) << outcome.err;
  EXPECT_EQ(outcome.out, "before the restart\n0 1 2 ");
}

TEST(ProcessImage, AFailedExecEndsWith101AndSaysWhy) {
  const auto outcome =
      testing::run_forked([] { exec_fresh_image("/nonexistent/brimvellion", {"brimvellion"}); });
  ASSERT_TRUE(outcome.ended);
  ASSERT_TRUE(WIFEXITED(outcome.wait_status));
  EXPECT_EQ(WEXITSTATUS(outcome.wait_status), 101);
  EXPECT_NE(outcome.err.find("could not restart /nonexistent/brimvellion: "), std::string::npos)
      << outcome.err;
}

}  // namespace
}  // namespace brim::platform
