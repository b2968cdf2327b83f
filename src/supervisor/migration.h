#pragma once
// The move of an earlier installation's data, kept under the legacy identifier, into the data
// folder.
//
// The data folder itself never moves: its lock lives inside it (data_root_lock.h), and so does
// the migration's staging folder, on the same disk as the folder it fills. The legacy folder is
// copied there, flushed, and judged; then the copy's entries are moved into the data folder one by
// one, the database folder last, so that the cluster arrives whole or not at all. The legacy
// folder is never changed, so a staging folder is never the only copy of anything, and a start
// removes any that it finds.

#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace tillhost::supervisor {

// The staging folder inside the data folder: the copy of the legacy folder ("copy") and what the
// copy's entries replace in the data folder ("replaced"), both gone once the cluster is in place.
inline constexpr std::string_view kMigrationStagingName = ".migration-staging";

// The lock files of a data folder, which a copy leaves out: a lock belongs to the folder whose
// process holds it, and one copied along would be taken for a lock on the new folder.
inline constexpr std::string_view kDataFolderLockName = ".tillhost.lock";

// Removes a staging folder that an earlier migration left in `folder`, then, while folder's
// database folder ("postgres/data") is absent or empty, migrates a legacy folder that holds a
// cluster into it:
//   - the legacy folder (base folder joined with "com.marlowind.pos") is copied into the staging
//     folder, leaving out its lock files, with the migration marker, and flushed to the disk;
//   - the copy counts only if the legacy server never ran while it was taken (its lock judged
//     before and after, its lock and control files unchanged); otherwise the copy is discarded
//     and the start ends with the running-legacy-server text;
//   - each entry of the copy then takes the place of the data folder's entry of that name, which
//     goes into the staging folder, with "postgres/data" last; the staging folder goes after.
// A failure or a cut before the last move leaves no cluster, so the next start migrates again;
// after it, the whole copied cluster. `data_root` is the data root's own path, for the log.
[[nodiscard]] common::Result<void> migrate_legacy_data_if_vacant(const std::filesystem::path& folder,
                                                                 const std::filesystem::path& data_root,
                                                                 const std::filesystem::path& server_program);

}  // namespace tillhost::supervisor
