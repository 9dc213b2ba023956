#include "framework/processstart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "testutil.h"

// Standard descriptors the process was started without are opened on /dev/null before any file, so that
// the first file opened does not take one of them (the console's lines landed inside the diagnostics
// file). A process of its own: its descriptors are closed.
TEST(ProcessStartDeathTest, ClosedStandardStreamsLeadToDevNull) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testutil::ScratchDir dir;
  const std::string file = dir.file("first.txt");
  EXPECT_EXIT(
      {
        struct stat null {};
        if (::stat("/dev/null", &null) != 0) testutil::EndDeathTestChild(100);
        ::close(STDIN_FILENO);
        ::close(STDOUT_FILENO);
        ::close(STDERR_FILENO);
        OpenClosedStandardStreams();
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT, 0666);
        int status = fd > STDERR_FILENO ? 0 : 1;
        for (int k = STDIN_FILENO; k <= STDERR_FILENO; ++k) {
          struct stat s {};
          const int mode = ::fcntl(k, F_GETFL) & O_ACCMODE;
          if (::fstat(k, &s) != 0 || s.st_rdev != null.st_rdev || !S_ISCHR(s.st_mode) ||
              mode != (k == STDIN_FILENO ? O_RDONLY : O_WRONLY))
            status |= 2 << k;
        }
        testutil::EndDeathTestChild(status);
      },
      ::testing::ExitedWithCode(0), "");
}
