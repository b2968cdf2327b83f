#pragma once
// A fresh temporary folder for one test, removed with everything in it when the object goes,
// and plain whole-file reading and writing for the files tests make and look at.

#include <filesystem>
#include <string>
#include <string_view>

namespace tillhost::test {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "tillhost-test-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// The file's bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& file);
// Replaces the file's content; throws when it cannot be written.
void write_file(const std::filesystem::path& file, std::string_view content);

}  // namespace tillhost::test
