// The system interface's threads and random bytes, on this system.
#include "platform/system.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "support/sanitizer.h"

namespace corvane {
namespace {

// The size of the calling thread's stack, as the thread library set it up.
size_t ownStackBytes() {
  pthread_attr_t attr;
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
  return size;
}

TEST(ThreadTest, HasItsOwnStackSizeWhateverTheDefault) {
  if (kThreadSanitized) GTEST_SKIP() << "ThreadSanitizer's own state of a thread outgrows 512 KiB";
  // The default held to 512 KiB, as macOS has it, for the threads started from here on.
  pthread_attr_t small, saved;
  ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
  ASSERT_EQ(pthread_attr_init(&small), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&small, 512 * 1024), 0);
  ASSERT_EQ(pthread_setattr_default_np(&small), 0);
  size_t plain = 0, ours = 0;
  std::thread([&] { plain = ownStackBytes(); }).join();
  Thread([&] { ours = ownStackBytes(); }).join();
  int status = runProgram([] { return ownStackBytes() >= kThreadStackBytes ? 7 : 1; });
  pthread_setattr_default_np(&saved);
  pthread_attr_destroy(&small);
  pthread_attr_destroy(&saved);

  EXPECT_LE(plain, 1024u * 1024);  // the default is held low indeed
  EXPECT_GE(ours, kThreadStackBytes);
  EXPECT_EQ(status, 7);  // main's work, and what it returns
}

TEST(ThreadTest, RunsDetachedAndMoves) {
  std::atomic<bool> ran{false};
  Thread first([&] { ran = true; });
  Thread second = std::move(first);
  EXPECT_FALSE(first.joinable());
  ASSERT_TRUE(second.joinable());
  second.detach();
  EXPECT_FALSE(second.joinable());
  for (int i = 0; i < 1000 && !ran; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(ran);
}

// A working directory that has been removed has no name any more; the root stands in, so that
// what the bridge shows as a directory is never empty.
TEST(CurrentDirectoryTest, IsTheWorkingDirectoryElseTheRoot) {
  const std::filesystem::path start = std::filesystem::current_path();
  EXPECT_EQ(currentDirectory(), start.string());

  const std::filesystem::path gone =
      std::filesystem::temp_directory_path() / ("corvane-cwd-" + std::to_string(getpid()));
  std::filesystem::create_directory(gone);
  std::filesystem::current_path(gone);
  std::filesystem::remove(gone);
  const std::string shown = currentDirectory();
  std::filesystem::current_path(start);
  EXPECT_EQ(shown, "/");
}

TEST(RandomBytesTest, FillsMoreThanOneCallGives) {
  // getentropy, on macOS, gives at most 256 bytes a call.
  std::vector<unsigned char> bytes(1000, 0);
  ASSERT_TRUE(randomBytes(bytes.data(), bytes.size()).ok());
  // 1000 random bytes take far more than a handful of values, up to the last one.
  EXPECT_GT(std::set<unsigned char>(bytes.begin(), bytes.end()).size(), 100u);
  EXPECT_GT(std::set<unsigned char>(bytes.end() - 100, bytes.end()).size(), 20u);
}

}  // namespace
}  // namespace corvane
