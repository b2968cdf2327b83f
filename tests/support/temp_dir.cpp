/*
 * Gives each test a unique folder made by mkdtemp under TMPDIR, or under /tmp when it is unset or
 * empty. The destructor reopens the permissions throughout the folder and then removes it,
 * ignoring errors. The whole-file helpers read and write raw bytes.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

namespace tillhost::test {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view prefix) {
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp replaces the trailing XXXXXX inside the pattern's own buffer, so afterwards the
  // pattern holds the real path.
  std::string pattern = fmt::format("{}/{}XXXXXX", tmp != nullptr && *tmp != '\0' ? tmp : "/tmp", prefix);
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed: " + pattern);
  path_ = pattern;
}

namespace {

// Folders a test made unreadable or read-only are opened up again so that they can be removed.
void make_writable(const fs::path& dir) {
  std::error_code ec;
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
  // Any error ends the walk quietly. Symlinked folders are not followed, so permissions outside
  // the temporary folder stay unchanged.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) make_writable(it->path());
  }
}

}  // namespace

TempDir::~TempDir() {
  std::error_code ec;
  make_writable(path_);
  // Errors are kept in `ec` and dropped, so the destructor never throws.
  fs::remove_all(path_, ec);
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& file, std::string_view content) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

}  // namespace tillhost::test
