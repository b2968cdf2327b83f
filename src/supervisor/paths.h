#pragma once
// The data-directory layout and the packaged runtime.

#include <filesystem>

namespace tillhost::supervisor {

struct RuntimePaths {
  std::filesystem::path data_root;
  std::filesystem::path postgres_data_dir;
  std::filesystem::path runtime_json;
  std::filesystem::path logs_dir;
  std::filesystem::path env_file;
  std::filesystem::path laravel_storage_dir;
  std::filesystem::path binaries_root;
  std::filesystem::path laravel_root;
  std::filesystem::path frankenphp_exe;
  std::filesystem::path postgres_bin_dir;
};

}  // namespace tillhost::supervisor
