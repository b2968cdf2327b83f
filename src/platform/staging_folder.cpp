#include "platform/staging_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "platform/random.h"

namespace tillhost::platform {
namespace {

constexpr std::string_view kNameLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kRandomLetters = 6;
// Tries at fresh names before a folder whose names all seem taken is given up on.
constexpr int kNameTries = 100;
// How deep the folders inside a StagingFolder are followed down when it removes itself; the
// writer makes none, so anything deeper was not made by it and is left.
constexpr int kDeepestRemoved = 8;

bool same_entry(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

common::Result<std::vector<std::string>> entry_names(int dir) {
  // A descriptor of its own, so that reading the folder moves no offset of `dir`.
  const int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return common::fail(os_error_text(errno));
  DIR* stream = ::fdopendir(listing);
  if (stream == nullptr) {
    const int error = errno;
    ::close(listing);
    return common::fail(os_error_text(error));
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int error = errno;
  ::closedir(stream);
  if (error != 0) return common::fail(os_error_text(error));
  return names;
}

// Removes everything inside the open folder `dir`: files and links by their names, folders
// (opened without following a link) with what is in them, down to kDeepestRemoved.
common::Result<void> remove_contents(int dir, int depth) {
  auto names = entry_names(dir);
  if (!names) return common::fail(std::move(names.error()));
  for (const auto& name : *names) {
    if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) continue;
    if (errno != EISDIR && errno != EPERM) return common::fail(os_error_text(errno));
    if (depth >= kDeepestRemoved) return common::fail(fmt::format("{} lies too deep to be removed", name));
    Fd inner(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!inner.valid()) return common::fail(os_error_text(errno));
    if (auto done = remove_contents(inner.get(), depth + 1); !done) return done;
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return common::fail(os_error_text(errno));
  }
  return {};
}

// Removes the folder `name` of `parent`, held open as `dir`, with what is in it, while the name
// still holds that folder. A writer that is still putting a file into it may do so between the
// emptying and the removal; the emptying is then done again.
common::Result<void> remove_folder(int parent, const std::string& name, int dir) {
  struct stat held {};
  if (::fstat(dir, &held) != 0) return common::fail(os_error_text(errno));
  for (int attempt = 0;; ++attempt) {
    if (auto emptied = remove_contents(dir, 0); !emptied) return emptied;
    struct stat named {};
    if (::fstatat(parent, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return {};
      return common::fail(os_error_text(errno));
    }
    if (!same_entry(named, held)) return {};  // the name holds another entry now: not ours to remove
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
    if (errno != ENOTEMPTY || attempt == 3) return common::fail(os_error_text(errno));
  }
}

common::Result<std::string> random_name(std::string_view prefix) {
  std::array<std::uint8_t, kRandomLetters> bytes{};
  if (auto filled = fill_random(bytes); !filled) return common::fail(std::move(filled.error()));
  std::string name(prefix);
  for (auto byte : bytes) name.push_back(kNameLetters[byte % kNameLetters.size()]);
  return name;
}

// `path`, while it still leads to the open folder `dir`; otherwise the path the folder has now.
std::filesystem::path where_parent_lies(int dir, const std::filesystem::path& path) {
  struct stat held {};
  struct stat named {};
  if (::fstat(dir, &held) != 0 || (::stat(path.c_str(), &named) == 0 && same_entry(held, named))) return path;
  std::error_code error;
  auto now = std::filesystem::read_symlink(fmt::format("/proc/self/fd/{}", dir), error);
  return error ? path : now;
}

// What the mark holds. A file of the mark's name alone says nothing: a folder of the user's may
// hold one of its own.
constexpr std::string_view kMarkText = "made for one download; removed with it\n";

common::Result<void> write_mark(int dir) {
  const std::string mark(kStagingMark);
  Fd file(::openat(dir, mark.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) return common::fail(os_error_text(errno));
  if (::write(file.get(), kMarkText.data(), kMarkText.size()) != static_cast<ssize_t>(kMarkText.size())) {
    return common::fail(os_error_text(errno != 0 ? errno : EIO));
  }
  return {};
}

// Whether the mark `entry` of the open folder `dir` holds what write_mark writes, and nothing more.
bool holds_host_mark(int dir, const struct stat& entry) {
  const std::string mark(kStagingMark);
  // Non-blocking, in case the entry was swapped for a pipe since it was looked at.
  Fd file(::openat(dir, mark.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat opened {};
  if (!file.valid() || ::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || !same_entry(opened, entry)) return false;
  std::array<char, kMarkText.size() + 1> text{};
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(file.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return std::string_view(text.data(), got) == kMarkText;
}

// The names `name` may be a file of: itself, or the name a writer made it beside.
std::vector<std::string_view> staged_names_of(std::string_view name) {
  std::vector<std::string_view> out{name};
  for (std::string_view beside : {".wkdownload~", ".wkdownload", "~"}) {
    if (name.size() > beside.size() && name.ends_with(beside)) out.push_back(name.substr(0, name.size() - beside.size()));
  }
  return out;
}

// Whether every one of `names` (a folder's entries, its mark left out) is the file of one staged
// name: the name itself or one a writer makes beside it.
bool of_one_staged_name(const std::vector<std::string>& names) {
  if (names.empty()) return true;
  std::vector<std::string_view> common = staged_names_of(names.front());
  for (const auto& name : names) {
    const auto own = staged_names_of(name);
    std::erase_if(common, [&](std::string_view n) { return std::find(own.begin(), own.end(), n) == own.end(); });
  }
  return !common.empty();
}

// Why the open, locked folder `dir` is not one a StagingFolder left whole; nothing when it is.
// Answers the names to remove besides the mark through `staged`.
std::optional<std::string> why_not_left_staging(int dir, std::vector<std::string>& staged) {
  auto names = entry_names(dir);
  if (!names) return fmt::format("it cannot be read: {}", names.error());
  bool marked = false;
  staged.clear();
  for (const auto& name : *names) {
    struct stat entry {};
    if (::fstatat(dir, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
      return fmt::format("its entry {} cannot be examined: {}", name, os_error_text(errno));
    }
    if (name == kStagingMark) {
      if (!S_ISREG(entry.st_mode)) return fmt::format("its {} is not a regular file", name);
      if (entry.st_uid != ::geteuid()) return fmt::format("its {} belongs to another user", name);
      if (!holds_host_mark(dir, entry)) return fmt::format("its {} is not the one the host writes", name);
      marked = true;
      continue;
    }
    if (S_ISDIR(entry.st_mode)) return fmt::format("it holds a folder, {}", name);
    if (!S_ISREG(entry.st_mode)) return fmt::format("it holds {}, which is not a regular file", name);
    staged.push_back(name);
  }
  if (!marked) return fmt::format("it holds no {}, so it was not made for a download", kStagingMark);
  if (!of_one_staged_name(staged)) return "it holds the files of more than one download";
  return std::nullopt;
}

bool move_without_replacing_unsupported(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

}  // namespace

common::Result<StagingFolder> StagingFolder::make(const std::filesystem::path& parent, std::string_view prefix) {
  StagingFolder folder;
  folder.parent_path_ = parent;
  // The parent itself may be a link the user made (a download folder on another disk): that one
  // is followed, once, and everything after works inside what it led to.
  folder.parent_ = Fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.parent_.valid()) return common::fail(os_error_text(errno));
  for (int attempt = 0;; ++attempt) {
    auto name = random_name(prefix);
    if (!name) return common::fail(std::move(name.error()));
    if (::mkdirat(folder.parent_.get(), name->c_str(), 0700) == 0) {
      folder.name_ = std::move(*name);
      break;
    }
    if (errno != EEXIST) return common::fail(os_error_text(errno));
    if (attempt + 1 == kNameTries) return common::fail(os_error_text(EEXIST));
  }
  folder.dir_ = Fd(::openat(folder.parent_.get(), folder.name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  const int open_error = errno;
  if (!folder.dir_.valid()) {
    (void)::unlinkat(folder.parent_.get(), folder.name_.c_str(), AT_REMOVEDIR);
    return common::fail(os_error_text(open_error));
  }
  // The umask takes nothing from the owner here: the writer must be able to write into it.
  if (::fchmod(folder.dir_.get(), 0700) != 0 || ::flock(folder.dir_.get(), LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    (void)folder.remove();
    return common::fail(os_error_text(error));
  }
  // The mark comes first, so that whatever a crash leaves in the folder, the folder says it is ours.
  if (auto marked = write_mark(folder.dir_.get()); !marked) {
    (void)folder.remove();
    return common::fail(std::move(marked.error()));
  }
  folder.writer_dir_ = Fd(::fcntl(folder.dir_.get(), F_DUPFD_CLOEXEC, 0));
  if (!folder.writer_dir_.valid()) {
    const int error = errno;
    (void)folder.remove();
    return common::fail(os_error_text(error));
  }
  // Without /proc there is no path that leads only to this folder.
  struct stat held {};
  struct stat named {};
  const std::filesystem::path through = folder.writer_path("");
  if (::fstat(folder.dir_.get(), &held) != 0 || ::stat(through.c_str(), &named) != 0 || !same_entry(held, named)) {
    (void)folder.remove();
    return common::fail(fmt::format("the folder cannot be named through its descriptor as {}", through.string()));
  }
  return folder;
}

std::filesystem::path StagingFolder::writer_path(std::string_view name) const {
  std::filesystem::path through = fmt::format("/proc/{}/fd/{}", ::getpid(), writer_dir_.get());
  if (!name.empty()) through /= name;
  return through;
}

common::Result<std::filesystem::path> StagingFolder::move_out(std::string_view name,
                                                              const std::function<std::string(unsigned n)>& name_for,
                                                              unsigned last) const {
  if (!valid()) return common::fail(os_error_text(EBADF));
  const std::string source(name);
  struct stat staged {};
  if (::fstatat(dir_.get(), source.c_str(), &staged, AT_SYMLINK_NOFOLLOW) != 0) return common::fail(os_error_text(errno));
  if (!S_ISREG(staged.st_mode)) return common::fail(fmt::format("{} is not a regular file", source));
  bool by_link = false;
  for (unsigned n = 0;;) {
    const std::string target = name_for(n);
    int result = -1;
    if (!by_link) {
      // Moves the entry itself: a link is never followed, and a name that is taken stays as it is.
      result = ::renameat2(dir_.get(), source.c_str(), parent_.get(), target.c_str(), RENAME_NOREPLACE);
      if (result != 0 && move_without_replacing_unsupported(errno)) by_link = true;
    }
    if (by_link) {
      // Where the file system cannot move without replacing, a second name that cannot replace
      // anything either, and then the first one goes.
      result = ::linkat(dir_.get(), source.c_str(), parent_.get(), target.c_str(), 0);
      if (result == 0 && ::unlinkat(dir_.get(), source.c_str(), 0) != 0 && errno != ENOENT) {
        return common::fail(os_error_text(errno));
      }
    }
    if (result == 0) return where_parent_lies(parent_.get(), parent_path_) / target;
    const int error = errno;
    if (error == EINTR) continue;
    if (error != EEXIST) return common::fail(os_error_text(error));
    if (n == last) return common::fail(fmt::format("every name from {} to {} is taken", name_for(0), name_for(last)));
    ++n;
  }
}

common::Result<void> StagingFolder::remove() {
  if (!valid()) return {};
  auto removed = remove_folder(parent_.get(), name_, dir_.get());
  dir_.reset();
  parent_.reset();
  return removed;
}

bool is_staging_name(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || name.size() != prefix.size() + kRandomLetters) return false;
  for (char c : name.substr(prefix.size())) {
    if (kNameLetters.find(c) == std::string_view::npos) return false;
  }
  return true;
}

common::Result<LeftStagingFolders> remove_left_staging_folders(const std::filesystem::path& parent, std::string_view prefix) {
  Fd folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) {
    if (errno == ENOENT) return LeftStagingFolders{};
    if (errno == ENOTDIR) return common::fail(std::string("is not a folder"));
    return common::fail(fmt::format("cannot be read: {}", os_error_text(errno)));
  }
  auto names = entry_names(folder.get());
  if (!names) return common::fail(fmt::format("cannot be read: {}", names.error()));
  LeftStagingFolders swept;
  auto keep = [&](const std::string& name, std::string why) { swept.kept.emplace_back(name, std::move(why)); };
  for (const auto& name : *names) {
    if (!is_staging_name(name, prefix)) continue;
    struct stat named {};
    if (::fstatat(folder.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) keep(name, fmt::format("it cannot be examined: {}", os_error_text(errno)));
      continue;
    }
    if (S_ISLNK(named.st_mode)) {
      keep(name, "it is a link, not a folder");
      continue;
    }
    if (!S_ISDIR(named.st_mode)) {
      keep(name, "it is not a folder");
      continue;
    }
    if (named.st_uid != ::geteuid()) {
      keep(name, "it belongs to another user");
      continue;
    }
    Fd dir(::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat held {};
    if (!dir.valid() || ::fstat(dir.get(), &held) != 0) {
      keep(name, fmt::format("it cannot be opened: {}", os_error_text(errno)));
      continue;
    }
    if (!same_entry(held, named)) {
      keep(name, "it changed while it was looked at");
      continue;
    }
    // A folder another process still works in is locked by it.
    if (::flock(dir.get(), LOCK_EX | LOCK_NB) != 0) {
      keep(name, errno == EWOULDBLOCK ? std::string("a running program still uses it")
                                      : fmt::format("it cannot be locked: {}", os_error_text(errno)));
      continue;
    }
    std::vector<std::string> staged;
    if (auto why = why_not_left_staging(dir.get(), staged)) {
      keep(name, std::move(*why));
      continue;
    }
    // Only what was looked at goes, the mark last, so that a removal cut short leaves a folder
    // that is still known for what it is.
    staged.emplace_back(kStagingMark);
    std::optional<std::string> failure;
    for (const auto& entry : staged) {
      if (::unlinkat(dir.get(), entry.c_str(), 0) != 0 && errno != ENOENT) {
        failure = fmt::format("{} could not be removed: {}", entry, os_error_text(errno));
        break;
      }
    }
    if (!failure) {
      struct stat now {};
      if (::fstatat(folder.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && same_entry(now, held) &&
          ::unlinkat(folder.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        failure = fmt::format("it could not be removed: {}", os_error_text(errno));
      }
    }
    if (failure) {
      keep(name, std::move(*failure));
      continue;
    }
    ++swept.removed;
  }
  return swept;
}

}  // namespace tillhost::platform
