/*
 * Creates files under names that no entry holds yet, and removes one again only while its name
 * still refers to the file that was created. create_new_file tries `name_for(n)` for n from 0
 * upward. It opens with exclusive create, so a name taken by another writer sends it on to the
 * next n. The NewFile it returns is what remove_if_same_file later checks, by device and inode,
 * before it unlinks the name.
 */
#include "platform/new_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace tillhost::platform {

common::Result<NewFile> create_new_file(const std::filesystem::path& folder,
                                        const std::function<std::string(unsigned n)>& name_for, unsigned last) {
  // n moves on only after EEXIST. An EINTR retries the same name, and any other error ends the
  // search.
  for (unsigned n = 0;;) {
    std::filesystem::path path = folder / name_for(n);
    // O_EXCL fails on any entry of that name, a symbolic link included, whatever it points to.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return NewFile{std::move(path), Fd(fd)};
    const int error = errno;
    if (error == EINTR) continue;
    if (error != EEXIST) return common::fail(os_error_text(error));
    // Stopping at `last` keeps n from wrapping. With last = 2 and names 0, 1 and 2 taken, three
    // opens fail and `name_for` is called again for the text.
    if (n == last) return common::fail(fmt::format("every name from {} to {} is taken", name_for(0), name_for(last)));
    ++n;
  }
}

common::Result<bool> remove_if_same_file(const NewFile& file) {
  struct stat held {};
  if (::fstat(file.fd.get(), &held) != 0) return common::fail(os_error_text(errno));
  struct stat named {};
  if (::lstat(file.path.c_str(), &named) != 0) {
    if (errno == ENOENT) return false;
    return common::fail(os_error_text(errno));
  }
  // The held descriptor pins the inode, so a matching device and inode pair means the name still
  // points to this very file and not to a replacement.
  if (named.st_dev != held.st_dev || named.st_ino != held.st_ino) return false;
  if (::unlink(file.path.c_str()) != 0) {
    if (errno == ENOENT) return false;
    return common::fail(os_error_text(errno));
  }
  return true;
}

}  // namespace tillhost::platform
