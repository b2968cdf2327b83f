#include "web_support.h"

#include "pg_runtime.h"
#include "support/road.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/fd.h"
#include "platform/process.h"

namespace tillhost::test {
namespace fs = std::filesystem;

supervisor::RuntimePaths web_paths(const fs::path& data_root, const fs::path& runtime) {
  supervisor::RuntimePaths p;
  p.data_root = data_root;
  p.postgres_data_dir = data_root / "postgres" / "data";
  p.runtime_json = data_root / "runtime.json";
  p.logs_dir = data_root / "logs";
  p.env_file = data_root / "config" / ".env";
  p.laravel_storage_dir = data_root / "laravel-storage";
  p.binaries_root = runtime;
  p.laravel_root = runtime / "laravel";
  p.frankenphp_exe = runtime / "bin" / "frankenphp.exe";
  p.postgres_bin_dir = runtime / "postgres" / "bin";
  fs::create_directories(data_root / "config");
  fs::create_directories(p.logs_dir);
  return p;
}

unsigned file_mode(const fs::path& file) {
  struct stat st {};
  // All ones marks a missing file; a real mode never matches it, because modes are masked to
  // 07777.
  if (::stat(file.c_str(), &st) != 0) return 0xFFFFFFFFu;
  return st.st_mode & 07777;
}

std::string source_dir() {
  if (const char* env = std::getenv("TILLHOST_SOURCE_DIR")) return env;
  return TILLHOST_SOURCE_DIR;
}

std::optional<std::string> assemble_devkit_runtime(const fs::path& dest) {
  platform::Command script("/bin/bash");
  script.arg(source_dir() + "/devkit/assemble-runtime.sh").arg(dest.string());
  auto out = script.output();
  if (!out) return out.error();
  // The failure text is the status followed by the script's standard output and then its standard
  // error.
  if (!out->status.success()) return out->status.text() + ": " + out->stdout_text + out->stderr_text;
  return std::nullopt;
}

std::map<std::string, std::string> process_environment(pid_t pid) {
  std::map<std::string, std::string> vars;
  // environ holds NUL-separated NAME=value entries. A process that cannot be read gives an empty
  // map.
  std::string raw = read_file(fs::path("/proc") / std::to_string(pid) / "environ");
  std::size_t start = 0;
  while (start < raw.size()) {
    std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    std::string entry = raw.substr(start, end - start);
    // The entry is split at the first '=', so "A=b=c" yields A = "b=c". Entries without '=' are
    // dropped, and a repeated name keeps its last value.
    if (auto eq = entry.find('='); eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    start = end + 1;
  }
  return vars;
}

std::vector<pid_t> processes_mentioning(const std::string& needle) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Entries such as "self" are not all digits and are skipped by the end check.
    if (pid <= 0 || *end != '\0') continue;
    // Another user's processes (another terminal's servers, say) are never a test's own.
    struct stat entry {};
    if (::stat((fs::path("/proc") / e->d_name).c_str(), &entry) != 0 || entry.st_uid != ::geteuid()) continue;
    std::string cmdline = read_file(fs::path("/proc") / e->d_name / "cmdline");
    if (!process_alive(static_cast<pid_t>(pid))) continue;
    // Arguments are NUL-separated; joining them with spaces lets a needle match across an argument
    // boundary.
    for (char& c : cmdline) {
      if (c == '\0') c = ' ';
    }
    if (cmdline.find(needle) != std::string::npos) found.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return found;
}

namespace {

platform::Fd connect_loopback(std::uint16_t port) {
  platform::Fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // A failed connect resets the descriptor, so callers read an invalid Fd as "nothing listening".
  if (socket.valid() && ::connect(socket.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) socket.reset();
  return socket;
}

}  // namespace

std::optional<std::string> health_status_line(std::uint16_t port) {
  auto socket = connect_loopback(port);
  if (!socket.valid()) return std::nullopt;
  constexpr std::string_view request = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (!platform::write_all(socket.get(), request)) return std::nullopt;
  std::string answer;
  char buf[256];
  // Reads until the first CRLF arrives or until the server closes the connection or a read fails.
  while (answer.find("\r\n") == std::string::npos) {
    auto n = platform::read_some(socket.get(), buf);
    if (!n || *n == 0) break;
    answer.append(buf, *n);
  }
  if (answer.empty()) return std::nullopt;
  // Without a CRLF, find gives npos and the whole partial answer is returned.
  return answer.substr(0, answer.find("\r\n"));
}

bool wait_port_closed(std::uint16_t port) {
  // 200 tries with 10 ms sleeps make roughly 2 s, plus the time the connects take.
  for (int i = 0; i < 200; ++i) {
    if (!connect_loopback(port).valid()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace tillhost::test
