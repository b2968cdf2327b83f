#pragma once
// A private folder inside a folder that others also write to (the user's download folder), where
// a writer that follows links and keeps backups beside its file can work without touching any
// entry of that folder; and the one move of the finished file out of it, to the first name of a
// row that no entry holds, never replacing one. Every step works relative to descriptors of the
// folders it opened, never follows a symbolic link, and removes only what is inside its own
// folder. Failures answer the OS error text, "{strerror text} (os error {code})".

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "platform/fd.h"

namespace tillhost::platform {

// The mark a StagingFolder holds from its first moment on: a regular file of this name, which
// begins with a dot, as no name of a file it stages does.
inline constexpr std::string_view kStagingMark = ".staging-mark";

// One private folder, "<prefix>XXXXXX" (six random letters or digits) directly inside its parent,
// mode 0700, with its mark written into it before anything else, held open and locked (flock) for
// as long as it is in use, so that a sweep of left folders by another process passes it over.
class StagingFolder {
 public:
  StagingFolder() = default;
  StagingFolder(StagingFolder&&) noexcept = default;
  StagingFolder& operator=(StagingFolder&&) noexcept = default;

  // Makes a new one in `parent`. Nothing is made when the parent cannot be opened or written.
  [[nodiscard]] static common::Result<StagingFolder> make(const std::filesystem::path& parent, std::string_view prefix);

  bool valid() const { return dir_.valid(); }
  const std::filesystem::path& parent_path() const { return parent_path_; }
  std::filesystem::path path() const { return parent_path_ / name_; }

  // The path of `name` in this folder for a writer in another process of this user, which opens
  // and renames by path: it goes through this process's descriptor of the folder
  // ("/proc/{pid}/fd/{n}/{name}"), so that neither the folder's own name nor the parent's is
  // followed on the way, and a folder renamed away or a link put in its place leads the writer
  // nowhere else. It holds the folder it was made for until this object goes, also after
  // remove(), so that a writer still ending after the removal finds no other folder under it.
  std::filesystem::path writer_path(std::string_view name) const;

  // Moves the regular file `name` of this folder to the first of `name_for(0)` ... `name_for(last)`
  // that no entry of the parent holds (a dangling link holds its name too), and answers its path
  // (where the parent lies now, if its path no longer leads to it).
  // An entry that is no regular file (a link, a folder) is not moved: "{name} is not a regular
  // file"; a row taken to its end answers "every name from {first} to {last} is taken".
  [[nodiscard]] common::Result<std::filesystem::path> move_out(std::string_view name,
                                                               const std::function<std::string(unsigned n)>& name_for,
                                                               unsigned last) const;

  // Removes the folder with whatever is in it, and lets it go. Links in it are removed, never
  // followed; the folder's name is removed only while it still holds this very folder.
  [[nodiscard]] common::Result<void> remove();

 private:
  Fd parent_;
  Fd dir_;
  Fd writer_dir_;  // the folder as writer_path() names it
  std::filesystem::path parent_path_;
  std::string name_;
};

// Whether `name` is one of the folder names StagingFolder::make gives for `prefix`.
bool is_staging_name(std::string_view name, std::string_view prefix);

// What a sweep of left folders did: how many it removed, and each entry of a staging name that it
// left as it is, with why ("it holds a folder, 2024").
struct LeftStagingFolders {
  unsigned removed = 0;
  std::vector<std::pair<std::string, std::string>> kept;
};

// Removes the folders of `parent` that a StagingFolder made and a run that ended without cleaning
// up left: an entry whose name is a staging name of `prefix`, that is a folder itself (not a link
// to one), belongs to this user, is not locked by a process still using it, holds the mark (a
// regular file of this user, not a link, with the text a StagingFolder writes into it) and besides
// it nothing but the files of one staged name (the name, and the names a writer makes beside it:
// "{name}.wkdownload", "{name}~", "{name}.wkdownload~"), no folder. All of a folder is looked at
// before anything in it is removed; a folder that does not pass is left whole. Every entry of
// another name stays as it is.
// A parent that is missing has nothing to sweep. One that cannot be swept answers "is not a
// folder" or "cannot be read: {OS text}".
[[nodiscard]] common::Result<LeftStagingFolders> remove_left_staging_folders(const std::filesystem::path& parent,
                                                                             std::string_view prefix);

}  // namespace tillhost::platform
