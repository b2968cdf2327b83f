#include "platform/private_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <vector>

#include "platform/process.h"

namespace tillhost::platform {
namespace {

constexpr mode_t kPrivateDirMode = 0700;
constexpr mode_t kPrivateFileMode = 0600;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and answers the errno of a failed close, 0 otherwise.
  int close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

Result<void> write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) return fail("failed to write whole buffer");
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

Result<void> create_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  if (::mkdir(dir.c_str(), kPrivateDirMode) == 0) return {};
  int err = errno;
  if (err == ENOENT) {
    const std::filesystem::path parent = dir.parent_path();
    if (!parent.empty() && parent != dir) {
      if (auto r = create_private_dirs(parent); !r) return r;
      if (::mkdir(dir.c_str(), kPrivateDirMode) == 0) return {};
      err = errno;
    }
  }
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  return fail(os_error_text(err));
}

Result<std::string> read_file_bytes(const std::filesystem::path& file) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(os_error_text(errno));
  std::string out;
  std::array<char, 64 * 1024> buf;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  return out;
}

Result<void> write_private_file(const std::filesystem::path& file, std::string_view content) {
  Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPrivateFileMode));
  if (fd.get() < 0) return fail(os_error_text(errno));
  if (auto r = write_all(fd.get(), content.data(), content.size()); !r) return r;
  if (const int err = fd.close(); err != 0) return fail(os_error_text(err));
  return {};
}

Result<void> copy_regular_file(const std::filesystem::path& source, const std::filesystem::path& target) {
  // O_NONBLOCK keeps a named pipe from stalling the open; it is refused below and means nothing
  // for a regular file.
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (in.get() < 0) return fail(os_error_text(errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail(std::string(kNotRegularFile));
  const mode_t mode = st.st_mode & 0777;

  Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (out.get() < 0) return fail(os_error_text(errno));
  std::vector<char> buf(128 * 1024);
  for (;;) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) break;
    if (auto r = write_all(out.get(), buf.data(), static_cast<std::size_t>(n)); !r) return r;
  }
  // A file that existed before keeps its old mode through open(); give it the source's.
  if (::fchmod(out.get(), mode) != 0) return fail(os_error_text(errno));
  if (const int err = out.close(); err != 0) return fail(os_error_text(err));
  return {};
}

}  // namespace tillhost::platform
