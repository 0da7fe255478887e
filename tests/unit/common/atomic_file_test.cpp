/*
 * Exercises write_file_atomic and read_file against files in a Sandbox folder. Missing parent
 * folders are created, and each write replaces both the content and the mode of the whole file. A
 * failed write leaves the earlier file as it was, and a reader racing a writer only ever sees one
 * complete version.
 */
#include "common/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "sandbox.h"

namespace corvane {
namespace {

using testing::Sandbox;

TEST(AtomicFile, CreatesFoldersAndReplacesWholeFiles) {
  Sandbox box;
  auto path = box / "a" / "b" / "state.json";
  write_file_atomic(path, "first");
  write_file_atomic(path, "second");
  EXPECT_EQ(read_file(path), "second");
  // No file named like the target plus ".tmp" may be left beside it once the writes have returned.
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));
}

TEST(AtomicFile, SetsTheModeEvenOnAnExistingFile) {
  Sandbox box;
  auto path = box / "config.json";
  write_file_atomic(path, "{}", 0644);
  write_file_atomic(path, "{\"api_key\":\"x\"}", 0600);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Masking with 0777 drops the file-type bits so only the permission bits are compared; the 0600
  // of the second call must replace the 0644 the file already had.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AtomicFile, FailureLeavesTheOldFileAlone) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  Sandbox box;
  auto path = box / "state.json";
  write_file_atomic(path, "old");
  // With only read and execute on the folder no new entry can be created in it, so the write must
  // throw and state.json must keep "old".
  std::filesystem::permissions(
      box.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  EXPECT_THROW(write_file_atomic(path, "new"), std::runtime_error);
  EXPECT_EQ(read_file(path), "old");
}

TEST(AtomicFile, AReaderNeverSeesAHalfWrittenFile) {
  Sandbox box;
  auto path = box / "state.json";
  const std::string a(64 * 1024, 'a');
  const std::string b(64 * 1024, 'b');
  write_file_atomic(path, a, 0644, false);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // Starting at i = 0 the writer alternates b, a, b, ...; 64 KiB per version makes a partly
    // written file likely to be caught by the reader loop.
    for (int i = 0; i < 200; ++i) write_file_atomic(path, i % 2 ? a : b, 0644, false);
    done = true;
  });
  int reads = 0;
  while (!done) {
    std::string got = read_file(path);
    ASSERT_TRUE(got == a || got == b) << "torn read of " << got.size() << " bytes";
    ++reads;
  }
  writer.join();
  // Proves the reader loop ran at least once before the writer finished, so the torn-read check
  // was exercised.
  EXPECT_GT(reads, 0);
}

TEST(ReadFile, ThrowsForAMissingFile) {
  Sandbox box;
  EXPECT_THROW(read_file(box / "missing"), std::runtime_error);
}

}  // namespace
}  // namespace corvane
