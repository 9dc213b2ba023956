#include <gtest/gtest.h>

#include <filesystem>

#include "driver/modapuzr.h"
#include "framework/diaglog.h"
#include "testutil.h"

TEST(Semaphore, WrittenThenMovedOrReported) {
  testutil::ScratchDir dir;
  testutil::ChangeDir cd(dir.path());
  std::ostringstream console;
  DiagnosticsLog log(dir.file("d.xml"), 4, &console);

  WriteSemaphore(&log, "ready.sem", "done");
  EXPECT_EQ(testutil::ReadFile(dir.file("ready.sem")), "done");
  EXPECT_FALSE(std::filesystem::exists(dir.file("Tavrel_Zemb_temporary_semaphore.file")));
  WriteSemaphore(&log, "empty.sem", nullptr);
  EXPECT_EQ(testutil::ReadFile(dir.file("empty.sem")), "");

  int code = 0;
  try {
    WriteSemaphore(&log, "no/such/dir/ready.sem", "done");
  } catch (int c) {
    code = c;
  }
  EXPECT_EQ(code, 18);
  EXPECT_NE(console.str().find("could not move the semaphore file to no/such/dir/ready.sem"), std::string::npos);
}
