#pragma once
// The per-user folders the terminal keeps its data in, and the folder of the installed program.
//
// On this platform the roaming application-data folder is the XDG data home ($XDG_DATA_HOME when
// it holds an absolute path, else $HOME/.local/share) and the user-profile folder is $HOME. The
// resources folder is the folder that holds the running executable.

#include <filesystem>
#include <optional>

#include "common/result.h"

namespace tillhost::platform {

// The current user's application-data folder, or nothing when the environment names none.
std::optional<std::filesystem::path> roaming_app_data_folder();

// The current user's home folder, or nothing when $HOME is unset or empty.
std::optional<std::filesystem::path> user_profile_folder();

// The application-data folder, else the user-profile folder, else nothing.
std::optional<std::filesystem::path> data_folder();

// The folder that holds the running executable, or the OS error text of the lookup.
[[nodiscard]] common::Result<std::filesystem::path> resources_folder();

}  // namespace tillhost::platform
