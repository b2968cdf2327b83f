#pragma once
// Files made anew in a folder that others also write to (the user's download folder): a file is
// created only under a name that no entry holds, atomically, so an existing file is never opened,
// replaced or deleted, not even when two writers race for one name; and it is removed again only
// while the name still holds that very file. Failures answer the OS error text,
// "{strerror text} (os error {code})".

#include <filesystem>
#include <functional>
#include <string>

#include "common/result.h"
#include "platform/fd.h"

namespace tillhost::platform {

// A file this process created, held open: while the descriptor is open its identity cannot pass
// to another file.
struct NewFile {
  std::filesystem::path path;
  Fd fd;
};

// Creates the first of the names `name_for(0)`, `name_for(1)`, ... up to `name_for(last)` that no
// entry of `folder` holds (a dangling symbolic link holds its name too), with the permission
// bits 0666 less the umask, as any new document; names that are taken are passed over. Another
// failure (a folder that cannot be written, no such folder, a full disk) ends the search with its
// text; so does a row that is taken to its end, with "every name from {first} to {last} is taken".
[[nodiscard]] common::Result<NewFile> create_new_file(const std::filesystem::path& folder,
                                                      const std::function<std::string(unsigned n)>& name_for, unsigned last);

// Removes the file's name when it still holds the file the descriptor has open, and answers
// whether it did; a name that now holds another entry, or none, is left as it is.
[[nodiscard]] common::Result<bool> remove_if_same_file(const NewFile& file);

}  // namespace tillhost::platform
