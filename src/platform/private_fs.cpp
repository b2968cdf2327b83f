/*
 * File-system helpers built on raw POSIX calls. Each descriptor sits in an Fd, so it closes on
 * every return path, and every failure becomes os_error_text. write_file_whole goes through
 * replace_through_temporary and then sync_folder. is_absent_or_empty_folder and
 * read_file_if_present share the rule of is_absence: only a missing entry counts as absent, and
 * any other error is passed on.
 */
#include "platform/private_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/fd.h"

namespace tillhost::platform {
namespace {

// The umask may clear more of these bits, never add any.
constexpr mode_t kPrivateDirMode = 0700;

common::Result<void> fsync_fd(int fd) {
  if (::fsync(fd) != 0) return common::fail(os_error_text(errno));
  return {};
}

// Writes the content to a temporary file in `folder` and renames it over `file`; on any failure
// the temporary file is removed and `file` is untouched.
common::Result<void> replace_through_temporary(const std::filesystem::path& folder, const std::filesystem::path& file,
                                               std::string_view content, mode_t mode) {
  // For "/d/state.json" the temporary is "/d/.state.json.tmp-XXXXXX". mkostemp rewrites the six
  // X's in place, so `temp` must stay a mutable string, and it then holds the real name used by
  // rename and unlink.
  std::string name = ".";
  name.append(file.filename().string()).append(".tmp-XXXXXX");
  std::string temp = (folder / name).string();
  const int raw = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
  if (raw < 0) return common::fail(os_error_text(errno));
  Fd fd(raw);
  auto written = [&]() -> common::Result<void> {
    if (auto r = write_all(fd.get(), content); !r) return r;
    // The order is mode, then fsync, then close, then rename. The final name thus never holds the
    // 0600 temporary or bytes that are not yet on the disk, and a failing close stops the rename,
    // so the old file stays.
    if (::fchmod(fd.get(), mode) != 0) return common::fail(os_error_text(errno));
    if (auto r = fsync_fd(fd.get()); !r) return r;
    if (auto r = fd.close(); !r) return r;
    if (::rename(temp.c_str(), file.c_str()) != 0) return common::fail(os_error_text(errno));
    return {};
  }();
  if (!written) {
    // The descriptor is closed before the unlink. The unlink's own result is ignored, so the
    // caller sees the error that ended the write.
    fd.reset();
    ::unlink(temp.c_str());
  }
  return written;
}

}  // namespace

common::Result<void> create_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  // The first mkdir is tried before any parent is looked at, so the common case of a present
  // parent costs one call.
  if (::mkdir(dir.c_str(), kPrivateDirMode) == 0) return {};
  int err = errno;
  // ENOENT means a parent is missing. For "/a/b/c" with only /a present, the recursion makes /a/b
  // and then c is tried once more.
  if (err == ENOENT) {
    const std::filesystem::path parent = dir.parent_path();
    // A path whose parent is itself, such as "/", would otherwise recurse forever.
    if (!parent.empty() && parent != dir) {
      if (auto r = create_private_dirs(parent); !r) return r;
      if (::mkdir(dir.c_str(), kPrivateDirMode) == 0) return {};
      err = errno;
    }
  }
  std::error_code ec;
  // EEXIST from an existing folder, or one made meanwhile by another process, counts as success. A
  // file in the way returns the mkdir error text. `ec` only keeps is_directory from throwing, and
  // it reads false on error.
  if (std::filesystem::is_directory(dir, ec)) return {};
  return common::fail(os_error_text(err));
}

common::Result<std::string> read_file_bytes(const std::filesystem::path& file) {
  auto fd = open_fd(file, O_RDONLY);
  if (!fd) return common::fail(fd.error());
  std::string out;
  if (auto r = read_to_end(fd->get(), out); !r) return common::fail(r.error());
  return out;
}

bool is_absence(int error_number) { return error_number == ENOENT || error_number == ENOTDIR; }

common::Result<std::filesystem::file_type> examine_entry(const std::filesystem::path& path) {
  struct stat st {};
  // stat follows links, so a dangling link gives ENOENT and reads as not_found.
  if (::stat(path.c_str(), &st) != 0) {
    if (is_absence(errno)) return std::filesystem::file_type::not_found;
    return common::fail(os_error_text(errno));
  }
  if (S_ISREG(st.st_mode)) return std::filesystem::file_type::regular;
  if (S_ISDIR(st.st_mode)) return std::filesystem::file_type::directory;
  if (S_ISFIFO(st.st_mode)) return std::filesystem::file_type::fifo;
  if (S_ISSOCK(st.st_mode)) return std::filesystem::file_type::socket;
  if (S_ISBLK(st.st_mode)) return std::filesystem::file_type::block;
  if (S_ISCHR(st.st_mode)) return std::filesystem::file_type::character;
  return std::filesystem::file_type::unknown;
}

common::Result<bool> is_absent_or_empty_folder(const std::filesystem::path& dir) {
  auto type = examine_entry(dir);
  if (!type) return common::fail(type.error());
  if (*type == std::filesystem::file_type::not_found) return true;
  if (*type != std::filesystem::file_type::directory) return false;

  int raw = -1;
  do {
    raw = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    if (errno == ENOENT) return true;  // gone since it was examined
    return common::fail(os_error_text(errno));
  }
  Fd fd(raw);
  DIR* listing = ::fdopendir(fd.get());
  if (listing == nullptr) return common::fail(os_error_text(errno));
  // From here the DIR owns the descriptor, and closedir closes it, so the Fd must not close it a
  // second time.
  fd.release();  // closedir closes it
  bool empty = true;
  int err = 0;
  for (;;) {
    // readdir answers null both at the end and on error. Clearing errno first is the only way to
    // tell the two apart.
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      err = errno;
      break;
    }
    const std::string_view name = entry->d_name;
    // The scan stops at the first name other than "." and "..", so a large folder is not read in
    // full.
    if (name != "." && name != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(listing);
  if (err != 0) return common::fail(os_error_text(err));
  return empty;
}

common::Result<std::optional<std::string>> read_file_if_present(const std::filesystem::path& file) {
  int fd = -1;
  do {
    fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (is_absence(errno)) return std::optional<std::string>();
    return common::fail(os_error_text(errno));
  }
  Fd owned(fd);
  std::string out;
  if (auto r = read_to_end(owned.get(), out); !r) return common::fail(r.error());
  return std::optional<std::string>(std::move(out));
}

common::Result<void> write_file_whole(const std::filesystem::path& file, std::string_view content,
                                      std::filesystem::perms mode) {
  // A bare name such as "x" has no parent, so the temporary and the flush both use the current
  // folder.
  const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  // The perms bits convert directly: kOwnerOnly becomes 0600 and kReadableByAll becomes 0644.
  if (auto r = replace_through_temporary(folder, file, content, static_cast<mode_t>(mode)); !r) return r;
  // Without this the rename may not survive a power cut, and the old file comes back.
  return sync_folder(folder);
}

common::Result<void> sync_tree(const std::filesystem::path& dir) {
  // The descriptor only names the file system for syncfs. It is opened read-only as a folder, so a
  // non-folder fails here.
  auto fd = open_fd(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return common::fail(fd.error());
  // One flush of the file system that holds the tree. Its files were all just written, so this
  // costs what flushing each of them would, but with one journal commit instead of one per file:
  // a packaged web application holds thousands of them.
  if (::syncfs(fd->get()) != 0) return common::fail(os_error_text(errno));
  return {};
}

common::Result<void> sync_folder(const std::filesystem::path& dir) {
  auto fd = open_fd(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return common::fail(fd.error());
  return fsync_fd(fd->get());
}

common::Result<void> check_appendable(const std::filesystem::path& file) {
  // 0600 applies only when the file is created, and an existing file keeps its mode. The Fd closes
  // the file on return.
  auto fd = open_fd(file, O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (!fd) return common::fail(fd.error());
  return {};
}

common::Result<void> copy_regular_file(const std::filesystem::path& source, const std::filesystem::path& target) {
  // O_NONBLOCK keeps a named pipe from stalling the open; it is refused below and means nothing
  // for a regular file.
  auto in = open_fd(source, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!in) return common::fail(in.error());
  struct stat st {};
  // fstat on the open descriptor checks the file actually being read, not whatever the name may
  // point to afterwards.
  if (::fstat(in->get(), &st) != 0) return common::fail(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return common::fail(std::string(kNotRegularFile));
  // The mask drops the setuid, setgid and sticky bits; only the permission bits are copied.
  const mode_t mode = st.st_mode & 0777;

  // A newly created target gets `mode` less the umask, which is a further reason for the fchmod
  // below.
  auto out = open_fd(target, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!out) return common::fail(out.error());
  std::vector<char> buf(128 * 1024);
  for (;;) {
    auto n = read_some(in->get(), buf);
    if (!n) return common::fail(n.error());
    // read_some answers 0 only at the end of the source.
    if (*n == 0) break;
    if (auto r = write_all(out->get(), std::string_view(buf.data(), *n)); !r) return r;
  }
  // A file that existed before keeps its old mode through open(); give it the source's.
  if (::fchmod(out->get(), mode) != 0) return common::fail(os_error_text(errno));
  // A failure reported by close is returned, so the copy is not taken for complete.
  return out->close();
}

}  // namespace tillhost::platform
