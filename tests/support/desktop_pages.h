#pragma once
// Loopback HTTP(S) servers for the GUI tests' remote pages (link with cpp-httplib).

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tillhost::test {

// A loopback HTTP server on its own thread serving fixed pages; `tls` serves HTTPS with a
// self-signed certificate made for the run. `host` is the name pages are addressed by
// ("127.0.0.1", "127.0.0.2", "localhost"); "localhost" listens on 127.0.0.1.
class PageServer {
 public:
  explicit PageServer(std::string host, bool tls = false);
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  void page(const std::string& path, std::string html);
  // Answers `path` with a download: `attachment.body`, under the header
  // "Content-Disposition: {disposition}".
  struct Attachment {
    std::string disposition;  // e.g. attachment; filename="report.csv"
    std::string body;
    // Without a body: this many bytes of pattern_bytes, made as they are sent.
    std::size_t size = 0;
    // The connection ends after this many bytes of the body (a download that breaks off).
    std::size_t break_after = static_cast<std::size_t>(-1);
    // After its first kHeldLead bytes (so that the engine has what it needs to take the answer
    // for a download) the body waits until release(path) or the server stops.
    bool held = false;
  };
  void attachment(const std::string& path, Attachment attachment);
  static constexpr std::size_t kHeldLead = 16 * 1024;
  void release(const std::string& path);
  // How many requests of `path` came in.
  int requests(const std::string& path) const;
  int port() const { return port_; }
  std::string origin() const;  // e.g. "http://127.0.0.1:41234"
  std::string url(const std::string& path) const { return origin() + path; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string host_;
  bool tls_;
  int port_ = 0;
};

// A loopback HTTP server that answers each path with bytes exactly as given, head and body, and
// then ends the connection as told, so that a test can cut a response short where a well-behaved
// server library never would: before the announced length, before the last chunk, by a reset.
class RawHttpServer {
 public:
  enum class End {
    close,  // the server's end of the stream, after the bytes
    reset,  // an abortive close right after the bytes: the client gets a reset
  };
  struct Reply {
    std::string head;  // the status line and the headers, each ending in CR LF; the blank line is added
    std::string body;  // the bytes after the head, already framed (chunked or not) as the head says
    End end = End::close;
  };
  explicit RawHttpServer(std::string host = "127.0.0.1");
  ~RawHttpServer();
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  void reply(const std::string& path, Reply reply);
  std::string origin() const;
  std::string url(const std::string& path) const { return origin() + path; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// `body` framed as chunks of `chunk` bytes, with the last (empty) chunk only when `last` is set.
std::string chunked(const std::string& body, std::size_t chunk, bool last);

// The first `size` bytes of a fixed pattern, and whether a file holds exactly them.
std::string pattern_bytes(std::size_t size);
bool holds_pattern(const std::filesystem::path& file, std::size_t size);

}  // namespace tillhost::test
