/*
 * Serves the GUI tests' remote pages and downloads over loopback. PageServer runs a cpp-httplib
 * server, plain or TLS with a certificate made by openssl in a temporary folder, on its own
 * thread. One catch-all GET handler counts each request path and then looks up attachments before
 * pages, all under Impl's mutex. Held downloads park their content provider on the condition
 * variable until release() or the destructor wakes them. RawHttpServer works on bare sockets: an
 * acceptor thread starts one thread per connection, which reads the request head, writes the
 * stored reply bytes verbatim and ends the connection as the reply says.
 */
#include <httplib.h>

#include "desktop_pages.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "desktop_harness.h"

namespace tillhost::test {

struct PageServer::Impl {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  std::mutex mutex;
  std::map<std::string, std::string> pages;
  std::map<std::string, Attachment> attachments;
  std::map<std::string, int> requests;
  std::map<std::string, bool> released;
  std::condition_variable changed;
  bool stopping = false;
  std::unique_ptr<TempDir> cert_dir;
};

namespace {

// Each byte depends only on its absolute offset, so chunks made at any offset join into the same
// stream that pattern_bytes(size) gives and holds_pattern checks.
char pattern_byte(std::size_t i) { return static_cast<char>((i * 131 + i / 251 + 7) % 256); }

std::string pattern_chunk(std::size_t offset, std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = pattern_byte(offset + i);
  return out;
}

// A self-signed certificate for the run, made by the openssl tool.
void make_certificate(const std::filesystem::path& dir, const std::string& host) {
  platform::Command cmd("/usr/bin/openssl");
  cmd.args({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=" + host, "-keyout",
            (dir / "key.pem").string(), "-out", (dir / "cert.pem").string()});
  auto out = cmd.output();
  // A failed run and a nonzero exit both throw, so the constructor never goes on without the PEM
  // files.
  if (!out || !out->status.success()) throw std::runtime_error("openssl could not make a test certificate");
}

}  // namespace

PageServer::PageServer(std::string host, bool tls) : impl_(std::make_unique<Impl>()), host_(std::move(host)), tls_(tls) {
  if (tls_) {
    impl_->cert_dir = std::make_unique<TempDir>();
    make_certificate(impl_->cert_dir->path(), host_);
    // The certificate and key are read from files in cert_dir, which Impl keeps for as long as the
    // server.
    impl_->server = std::make_unique<httplib::SSLServer>((impl_->cert_dir->path() / "cert.pem").c_str(),
                                                         (impl_->cert_dir->path() / "key.pem").c_str());
  } else {
    impl_->server = std::make_unique<httplib::Server>();
  }
  Impl* impl = impl_.get();
  impl_->server->Get(".*", [impl](const httplib::Request& request, httplib::Response& response) {
    // The count goes up before any lookup, so requests() also counts answers that end up as 404s
    // or downloads.
    std::unique_lock lock(impl->mutex);
    ++impl->requests[request.path];
    if (auto file = impl->attachments.find(request.path); file != impl->attachments.end()) {
      // Copied, so the provider keeps its own attachment after the lock drops and the map may
      // change.
      const Attachment a = file->second;
      response.set_header("Content-Disposition", a.disposition);
      // A body-less attachment announces `size` bytes and generates them as they are sent, e.g.
      // size 1048576 without storing a megabyte.
      const std::size_t size = a.body.empty() ? a.size : a.body.size();
      response.set_content_provider(
          size, "application/octet-stream",
          [impl, a, size, path = request.path](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            // The handler's lock is gone by the time the provider runs; this wait takes the mutex
            // again and starts only once offset reaches kHeldLead.
            if (a.held && offset >= kHeldLead) {
              std::unique_lock wait(impl->mutex);
              impl->changed.wait(wait, [&] { return impl->stopping || impl->released[path]; });
            }
            // Returning false aborts the connection, so the client gets fewer bytes than
            // announced. With break_after 1000 and size 4096, the first call sends n = 1000 and
            // the next, at offset 1000, ends it.
            if (offset >= a.break_after) return false;
            std::size_t n = std::min({length, std::size_t{64 * 1024}, a.break_after - offset, size - offset});
            // Clamping stops the writes exactly at kHeldLead, so the wait above begins at that
            // byte: at offset 10000 with 65536 asked, n becomes 6384.
            if (a.held && offset < kHeldLead) n = std::min(n, kHeldLead - offset);
            const std::string chunk = a.body.empty() ? pattern_chunk(offset, n) : a.body.substr(offset, n);
            return sink.write(chunk.data(), chunk.size());
          });
      return;
    }
    // Pages are consulted only when no attachment shares the path.
    auto it = impl->pages.find(request.path);
    if (it == impl->pages.end()) {
      response.status = 404;
      response.set_content("not found", "text/plain");
      return;
    }
    response.set_content(it->second, "text/html; charset=utf-8");
  });
  const std::string bind_host = host_ == "localhost" ? "127.0.0.1" : host_;
  port_ = impl_->server->bind_to_any_port(bind_host.c_str());
  if (port_ <= 0) throw std::runtime_error("cannot listen on " + host_);
  // The port is bound before the thread starts, so port_ and origin() are usable as soon as the
  // constructor returns.
  impl_->thread = std::thread([impl] { impl->server->listen_after_bind(); });
}

PageServer::~PageServer() {
  {
    // Setting stopping under the mutex means a held provider cannot check its predicate and then
    // miss the wake-up.
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->changed.notify_all();
  // Held providers are woken before the server stops, so none is left waiting while the thread is
  // joined.
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void PageServer::page(const std::string& path, std::string html) {
  std::lock_guard lock(impl_->mutex);
  impl_->pages[path] = std::move(html);
}

void PageServer::attachment(const std::string& path, Attachment attachment) {
  std::lock_guard lock(impl_->mutex);
  impl_->attachments[path] = std::move(attachment);
}

void PageServer::release(const std::string& path) {
  {
    std::lock_guard lock(impl_->mutex);
    // Release is sticky: later requests of the same path are not held either.
    impl_->released[path] = true;
  }
  impl_->changed.notify_all();
}

int PageServer::requests(const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->requests.find(path);
  return it == impl_->requests.end() ? 0 : it->second;
}

std::string PageServer::origin() const { return fmt::format("{}://{}:{}", tls_ ? "https" : "http", host_, port_); }

struct RawHttpServer::Impl {
  std::string host;
  int listener = -1;
  int port = 0;
  std::mutex mutex;
  std::map<std::string, Reply> replies;
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  std::vector<std::thread> connections;

  // Reads the request's head; answers its path, or nothing when the client went first.
  std::optional<std::string> request_path(int fd) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      // Stopping is checked every 100 ms poll round, so a silent client does not keep the thread
      // past shutdown for long.
      if (stopping) return std::nullopt;
      const int ready = ::poll(&p, 1, 100);
      if (ready <= 0) continue;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return std::nullopt;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    // The path is the second space-separated token: "GET /a?x=1 HTTP/1.1" gives "/a?x=1", so
    // replies are keyed with any query string.
    const auto first = head.find(' ');
    const auto second = head.find(' ', first + 1);
    if (first == std::string::npos || second == std::string::npos) return std::nullopt;
    return head.substr(first + 1, second - first - 1);
  }

  // Sends every byte unless the server stops or the client goes first.
  bool send_all(int fd, std::string_view bytes) {
    // Answers false when stopping leaves bytes unsent.
    while (!bytes.empty() && !stopping) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; MSG_DONTWAIT with the poll above
      // lets a full buffer loop instead of blocking past a stop.
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return bytes.empty();
  }

  void serve(int fd) {
    const auto path = request_path(fd);
    std::optional<Reply> reply;
    if (path) {
      std::lock_guard lock(mutex);
      if (auto it = replies.find(*path); it != replies.end()) reply = it->second;
    }
    // An unknown path, or a head that never arrived, gets an empty 404 that closes.
    if (!reply) reply = Reply{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n", {}, End::close};
    const bool sent = send_all(fd, reply->head + "\r\n") && send_all(fd, reply->body);
    if (sent && reply->end == End::reset) {
      // A zero linger makes the close() below send a reset instead of an orderly end, dropping
      // anything unsent.
      const linger abort{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    } else if (sent) {
      // The end of the stream after the last byte; what the client still sends is read, so that
      // the close stays an orderly one.
      ::shutdown(fd, SHUT_WR);
      char sink[4096];
      // Drains until 50 empty 100 ms polls, about 5 seconds of silence, or until the client closes
      // or the server stops.
      for (int idle = 0; idle < 50 && !stopping;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) {
          ++idle;
          continue;
        }
        if (::recv(fd, sink, sizeof sink, 0) <= 0) break;
      }
    }
    ::close(fd);
  }
};

RawHttpServer::RawHttpServer(std::string host) : impl_(std::make_unique<Impl>()) {
  impl_->host = std::move(host);
  // SOCK_CLOEXEC keeps the listener out of processes started during the test.
  impl_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The host must be a numeric IPv4 address for inet_pton, unlike PageServer's "localhost"; the
  // zeroed port lets the kernel choose one, read back by getsockname.
  if (impl_->listener < 0 || ::inet_pton(AF_INET, impl_->host.c_str(), &address.sin_addr) != 1 ||
      ::bind(impl_->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(impl_->listener, 16) != 0) {
    throw std::runtime_error("cannot listen on " + impl_->host);
  }
  socklen_t length = sizeof address;
  ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&address), &length);
  impl_->port = ntohs(address.sin_port);
  Impl* impl = impl_.get();
  impl_->acceptor = std::thread([impl] {
    while (!impl->stopping) {
      pollfd p{impl->listener, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int fd = ::accept4(impl->listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(impl->mutex);
      // Connection threads stay in the vector until the destructor joins them.
      impl->connections.emplace_back([impl, fd] { impl->serve(fd); });
    }
  });
}

RawHttpServer::~RawHttpServer() {
  // The acceptor is joined first, so no thread is appended while the loop below joins the rest.
  impl_->stopping = true;
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  for (auto& connection : impl_->connections) connection.join();
  ::close(impl_->listener);
}

void RawHttpServer::reply(const std::string& path, Reply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->replies[path] = std::move(reply);
}

std::string RawHttpServer::origin() const { return fmt::format("http://{}:{}", impl_->host, impl_->port); }

// E.g. chunked("hello", 2, true) gives "2\r\nhe\r\n2\r\nll\r\n1\r\no\r\n0\r\n\r\n"; sizes are
// lowercase hex.
std::string chunked(const std::string& body, std::size_t chunk, bool last) {
  std::string out;
  for (std::size_t offset = 0; offset < body.size(); offset += chunk) {
    const std::size_t n = std::min(chunk, body.size() - offset);
    out += fmt::format("{:x}\r\n", n);
    out.append(body, offset, n);
    out += "\r\n";
  }
  if (last) out += "0\r\n\r\n";
  return out;
}

std::string pattern_bytes(std::size_t size) { return pattern_chunk(0, size); }

// Reads in 1 MiB blocks and fails on a missing file, the first mismatch, any byte past `size`, or
// a file that is shorter.
bool holds_pattern(const std::filesystem::path& file, std::size_t size) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::string buffer(1 << 20, '\0');
  std::size_t offset = 0;
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    for (std::size_t i = 0; i < got; ++i) {
      if (offset + i >= size || buffer[i] != pattern_byte(offset + i)) return false;
    }
    offset += got;
  }
  return offset == size;
}

}  // namespace tillhost::test
