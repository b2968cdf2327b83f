// Whole files written through a temporary file: a write that fails half-way, a rename that
// fails, the mode the caller asks for, and a reader that runs while the file is replaced.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/fd.h"
#include "platform/private_fs.h"
#include "support/temp_dir.h"

namespace tillhost::platform {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

unsigned mode_of(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return 0xFFFFFFFFu;
  return st.st_mode & 07777;
}

// Runs write_file_whole in a child process whose files may not grow beyond `limit` bytes, as on a
// disk that fills up during the write, and answers its result's text ("" for success).
std::string write_with_file_size_limit(const fs::path& file, const std::string& content, rlim_t limit) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Past the limit a write fails with EFBIG instead of killing the process with SIGXFSZ.
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit cap{limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &cap);
    auto written = write_file_whole(file, content, kOwnerOnly);
    const std::string text = written ? "" : written.error();
    (void)write_all(fds[1], text);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  EXPECT_TRUE(read_to_end(fds[0], text));
  ::close(fds[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return text;
}

TEST(WriteFileWhole, AWriteThatFailsHalfWayLeavesTheOldFileWholeAndNoTemporaryFile) {
  test::TempDir dir;
  const fs::path file = dir / "pg_hba.conf";
  const std::string old_content = "host    all             all             127.0.0.1/32            scram-sha-256\n";
  ASSERT_TRUE(write_file_whole(file, old_content, kOwnerOnly));

  // 64 KiB reach the temporary file, then the disk is "full".
  const std::string new_content(1024 * 1024, 'x');
  EXPECT_EQ(write_with_file_size_limit(file, new_content, 64 * 1024), "File too large (os error 27)");
  EXPECT_EQ(test::read_file(file), old_content);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"pg_hba.conf"});

  // Within the limit the same write goes through.
  EXPECT_EQ(write_with_file_size_limit(file, new_content, 2 * 1024 * 1024), "");
  EXPECT_EQ(test::read_file(file), new_content);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"pg_hba.conf"});
}

TEST(WriteFileWhole, ARenameThatFailsLeavesWhatStoodThereAndNoTemporaryFile) {
  test::TempDir dir;
  const fs::path in_the_way = dir / ".pos_initialized";
  fs::create_directories(in_the_way / "inside");
  auto written = write_file_whole(in_the_way, "1", kOwnerOnly);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(in_the_way / "inside"));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{".pos_initialized"});
}

TEST(WriteFileWhole, AFolderThatIsMissingAnswersTheSystemText) {
  test::TempDir dir;
  auto written = write_file_whole(dir / "config" / ".env", "APP_KEY=k\n", kOwnerOnly);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "No such file or directory (os error 2)");
}

TEST(WriteFileWhole, TheFileGetsExactlyTheModeAskedForWhateverTheUmaskAndTheOldMode) {
  struct Case {
    std::filesystem::perms mode;
    unsigned expected;
  };
  const mode_t old_umask = ::umask(0077);
  for (const Case& c : {Case{kOwnerOnly, 0600u}, Case{kReadableByAll, 0644u}}) {
    test::TempDir dir;
    const fs::path file = dir / "php.ini";
    test::write_file(file, "older\n");
    ::chmod(file.c_str(), 0666);
    ASSERT_TRUE(write_file_whole(file, "newer\n", c.mode));
    EXPECT_EQ(mode_of(file), c.expected);
    EXPECT_EQ(test::read_file(file), "newer\n");
  }
  ::umask(old_umask);
}

TEST(WriteFileWhole, AReaderSeesTheOldFileOrTheNewOneNeverAPart) {
  test::TempDir dir;
  const fs::path file = dir / ".env";
  const std::string a(200 * 1024, 'a');
  const std::string b(300 * 1024, 'b');
  ASSERT_TRUE(write_file_whole(file, a, kOwnerOnly));
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      auto seen = read_file_bytes(file);
      if (!seen || (*seen != a && *seen != b)) ++torn;
    }
  });
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(write_file_whole(file, i % 2 ? a : b, kOwnerOnly));
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
}

}  // namespace
}  // namespace tillhost::platform
