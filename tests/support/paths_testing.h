#pragma once
// Helpers for tests that work on real folders: a private temporary folder, environment variables
// set for one test, small file writers, a packaged-runtime layout, and a capture of log lines.

#include <spdlog/sinks/ostream_sink.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/scoped_env.h"
#include "common/log.h"

namespace tillhost::testing {

inline bool running_as_root() { return ::geteuid() == 0; }

using ::tillhost::test::TempDir;

using ::tillhost::test::ScopedEnv;

// Writes content to file, making its parent folders.
inline void write_text(const std::filesystem::path& file, const std::string& content) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

inline std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + p.string());
  return st.st_mode & 07777;
}

// Every entry under root by relative path: a file's content, "<dir>" for a folder, "-> target" for
// a symbolic link. Two trees are equal when these maps are.
inline std::map<std::string, std::string> tree_of(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::recursive_directory_iterator();
       ++it) {
    const auto rel = std::filesystem::relative(it->path(), root).string();
    if (it->is_symlink()) {
      out[rel] = "-> " + std::filesystem::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "<dir>";
    } else if (!it->is_regular_file()) {
      out[rel] = "<special>";  // a pipe or socket: opening it could block
    } else {
      out[rel] = read_text(it->path());
    }
  }
  return out;
}

// What a packaged runtime folder holds.
struct RuntimeLayout {
  bool frankenphp = true;
  bool pg_ctl = true;
  bool postgres = true;
  bool artisan = true;
  std::optional<std::string> fingerprint = std::nullopt;  // content of laravel/bundle_fingerprint
  std::optional<std::string> manifest = std::nullopt;     // content of laravel/public/build/manifest.json
};

// Lays out a packaged runtime under root: bin/frankenphp.exe, postgres/bin/{pg_ctl,postgres}.exe
// and a small laravel application.
inline void make_runtime(const std::filesystem::path& root, const RuntimeLayout& layout = {}) {
  std::filesystem::create_directories(root / "bin");
  std::filesystem::create_directories(root / "postgres" / "bin");
  std::filesystem::create_directories(root / "laravel");
  if (layout.frankenphp) write_text(root / "bin" / "frankenphp.exe", "#!/bin/sh\n");
  if (layout.pg_ctl) write_text(root / "postgres" / "bin" / "pg_ctl.exe", "#!/bin/sh\n");
  if (layout.postgres) write_text(root / "postgres" / "bin" / "postgres.exe", "#!/bin/sh\n");
  if (layout.artisan) write_text(root / "laravel" / "artisan", "<?php // artisan\n");
  write_text(root / "laravel" / "public" / "index.php", "<?php echo 'pos';\n");
  write_text(root / "laravel" / "app" / "Http" / "Kernel.php", "<?php // kernel\n");
  if (layout.fingerprint) write_text(root / "laravel" / "bundle_fingerprint", *layout.fingerprint);
  if (layout.manifest) write_text(root / "laravel" / "public" / "build" / "manifest.json", *layout.manifest);
}

// Collects the lines logged under one target while it lives.
class LogCapture {
 public:
  explicit LogCapture(std::string_view target) : logger_(&common::log::get(target)) {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
    sink_->set_pattern("%v");
    logger_->sinks().push_back(sink_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture() {
    auto& sinks = logger_->sinks();
    std::erase(sinks, sink_);
  }
  std::vector<std::string> lines() {
    logger_->flush();
    std::vector<std::string> out;
    std::istringstream in(stream_.str());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  spdlog::logger* logger_;
  std::ostringstream stream_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace tillhost::testing
