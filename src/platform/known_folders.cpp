/*
 * Finds the per-user folders from the environment and the program's folder from /proc/self/exe.
 * The data folder tries the XDG data home, which falls back to $HOME/.local/share, then $HOME
 * itself. Each lookup answers nothing when its variables are unset or empty.
 */
#include "platform/known_folders.h"

#include <cstdlib>
#include <string_view>
#include <system_error>

#include "platform/process.h"

namespace tillhost::platform {
namespace {

std::optional<std::string_view> env_value(const char* name) {
  const char* value = std::getenv(name);
  // An empty variable counts as unset, so HOME="" gives nothing rather than an empty relative
  // path.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string_view(value);
}

}  // namespace

std::optional<std::filesystem::path> roaming_app_data_folder() {
  // A relative XDG_DATA_HOME is invalid and ignored: it would put the data wherever the program
  // happened to be started.
  if (auto xdg = env_value("XDG_DATA_HOME")) {
    std::filesystem::path p(*xdg);
    if (p.is_absolute()) return p;
  }
  if (auto home = user_profile_folder()) return *home / ".local" / "share";
  return std::nullopt;
}

std::optional<std::filesystem::path> user_profile_folder() {
  if (auto home = env_value("HOME")) return std::filesystem::path(*home);
  return std::nullopt;
}

std::optional<std::filesystem::path> data_folder() {
  if (auto roaming = roaming_app_data_folder()) return roaming;
  return user_profile_folder();
}

common::Result<std::filesystem::path> resources_folder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return common::fail(os_error_text(ec.value()));
  // The link names the executable file itself, so /usr/lib/app/bin/host gives /usr/lib/app/bin.
  return exe.parent_path();
}

}  // namespace tillhost::platform
