#include <httplib.h>

#include "desktop_pages.h"

#include <fmt/format.h>

#include <filesystem>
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
  std::unique_ptr<TempDir> cert_dir;
};

namespace {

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
    std::lock_guard lock(impl->mutex);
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
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void PageServer::page(const std::string& path, std::string html) {
  std::lock_guard lock(impl_->mutex);
  impl_->pages[path] = std::move(html);
}

std::string PageServer::origin() const { return fmt::format("{}://{}:{}", tls_ ? "https" : "http", host_, port_); }

}  // namespace tillhost::test
