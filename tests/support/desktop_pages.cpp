#include <httplib.h>

#include "desktop_pages.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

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
  if (!out || !out->status.success()) throw std::runtime_error("openssl could not make a test certificate");
}

}  // namespace

PageServer::PageServer(std::string host, bool tls) : impl_(std::make_unique<Impl>()), host_(std::move(host)), tls_(tls) {
  if (tls_) {
    impl_->cert_dir = std::make_unique<TempDir>();
    make_certificate(impl_->cert_dir->path(), host_);
    impl_->server = std::make_unique<httplib::SSLServer>((impl_->cert_dir->path() / "cert.pem").c_str(),
                                                         (impl_->cert_dir->path() / "key.pem").c_str());
  } else {
    impl_->server = std::make_unique<httplib::Server>();
  }
  Impl* impl = impl_.get();
  impl_->server->Get(".*", [impl](const httplib::Request& request, httplib::Response& response) {
    std::unique_lock lock(impl->mutex);
    ++impl->requests[request.path];
    if (auto file = impl->attachments.find(request.path); file != impl->attachments.end()) {
      const Attachment a = file->second;
      response.set_header("Content-Disposition", a.disposition);
      const std::size_t size = a.body.empty() ? a.size : a.body.size();
      response.set_content_provider(
          size, "application/octet-stream",
          [impl, a, size, path = request.path](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            if (a.held && offset >= kHeldLead) {
              std::unique_lock wait(impl->mutex);
              impl->changed.wait(wait, [&] { return impl->stopping || impl->released[path]; });
            }
            if (offset >= a.break_after) return false;
            std::size_t n = std::min({length, std::size_t{64 * 1024}, a.break_after - offset, size - offset});
            if (a.held && offset < kHeldLead) n = std::min(n, kHeldLead - offset);
            const std::string chunk = a.body.empty() ? pattern_chunk(offset, n) : a.body.substr(offset, n);
            return sink.write(chunk.data(), chunk.size());
          });
      return;
    }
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
  impl_->thread = std::thread([impl] { impl->server->listen_after_bind(); });
}

PageServer::~PageServer() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->changed.notify_all();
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

std::string pattern_bytes(std::size_t size) { return pattern_chunk(0, size); }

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
