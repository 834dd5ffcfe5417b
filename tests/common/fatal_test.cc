#include "common/fatal.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <thread>

#include "support/forked_child.h"

namespace brim {
namespace {

using testing::ForkedOutcome;
using testing::run_forked;

// Ends the process only through a path that skips static destructors.
struct BlocksAtExit {
  ~BlocksAtExit() {
    while (true) ::pause();
  }
};

// What a real process has at its end: buffered output in both stdio and iostreams (stdout is a
// pipe here, so fully buffered), a thread that never finishes, and a static destructor that
// would never return.
void leave_work_behind() {
  std::printf("stdio line\n");
  std::printf("no line end");
  std::cout << " and iostream";
  std::fprintf(stderr, "earlier warning\n");
  std::thread([] {
    while (true) ::pause();
  }).detach();
  static BlocksAtExit blocks;
  (void)blocks;
}

TEST(FatalExit, EndsWithStatus101AndTheMessageAfterFlushingOutput) {
  const ForkedOutcome child = run_forked([] {
    leave_work_behind();
    fatal_exit("could not start desktop generation observer");
  });
  ASSERT_TRUE(child.ended) << "the process did not end";
  ASSERT_TRUE(WIFEXITED(child.wait_status));
  EXPECT_EQ(WEXITSTATUS(child.wait_status), 101);
  EXPECT_EQ(child.err, "earlier warning\ncould not start desktop generation observer\n");
  EXPECT_EQ(child.out, "stdio line\nno line end and iostream");
}

TEST(FatalExit, FlushAndExitEndsWithTheGivenStatus) {
  for (int status : {0, 3, 101}) {
    SCOPED_TRACE(status);
    const ForkedOutcome child = run_forked([status] {
      leave_work_behind();
      flush_and_exit(status);
    });
    ASSERT_TRUE(child.ended) << "the process did not end";
    ASSERT_TRUE(WIFEXITED(child.wait_status));
    EXPECT_EQ(WEXITSTATUS(child.wait_status), status);
    EXPECT_EQ(child.err, "earlier warning\n");
    EXPECT_EQ(child.out, "stdio line\nno line end and iostream");
  }
}

}  // namespace
}  // namespace brim
