#pragma once
// Loopback HTTP(S) servers for the GUI tests' remote pages (link with cpp-httplib).

#include <memory>
#include <string>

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

}  // namespace tillhost::test
