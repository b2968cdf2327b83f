#include "app/acl.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "common/embedded.h"
#include "common/json.h"

namespace tillhost::app {
namespace {

struct UrlParts {
  std::string scheme;
  std::string host;
  std::optional<unsigned> port;
  std::string path;  // "/" when the URL has none
};

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// scheme://[userinfo@]host[:port][/path][?query][#fragment]; scheme and host compare
// case-insensitively, as URLs do.
std::optional<UrlParts> parse_url(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  UrlParts parts;
  parts.scheme = ascii_lower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host = authority;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      authority = after;
    } else {
      authority = {};
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    authority = authority.substr(colon);
  } else {
    authority = {};
  }
  if (!authority.empty()) {  // ":port"
    std::string_view digits = authority.substr(1);
    if (!digits.empty()) {
      unsigned port = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
      if (ec != std::errc() || end != digits.data() + digits.size() || port > 65535) return std::nullopt;
      parts.port = port;
    }
  }
  if (host.empty()) return std::nullopt;
  parts.host = ascii_lower(host);
  auto path_end = tail.find_first_of("?#");
  parts.path = std::string(tail.substr(0, path_end));
  if (parts.path.empty()) parts.path = "/";
  return parts;
}

}  // namespace

bool glob_matches(std::string_view text, std::string_view pattern) {
  // Iterative wildcard match with backtracking to the last star.
  std::size_t t = 0, p = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool url_matches(std::string_view url, std::string_view pattern) {
  auto u = parse_url(url);
  if (!u) return false;
  // The pattern's port may be "*", which parse_url would refuse: take it apart by hand.
  auto sep = pattern.find("://");
  if (sep == std::string_view::npos) return false;
  std::string scheme = ascii_lower(pattern.substr(0, sep));
  std::string_view rest = pattern.substr(sep + 3);
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  std::string_view host = authority, port = "";
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos && authority.find(']') == std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (u->scheme != scheme || u->host != ascii_lower(host)) return false;
  if (port != "*") {
    if (port.empty()) {
      if (u->port) return false;
    } else if (!u->port || fmt::format("{}", *u->port) != port) {
      return false;
    }
  }
  return glob_matches(u->path, path);
}

Result<Acl> Acl::from_json_text(std::string_view text) {
  auto parsed = json_text::parse(text);
  if (!parsed) return fail("permission list: " + parsed.error());
  const Json& root = *parsed;
  if (!root.is_object() || !root.contains("permissions") || !root.contains("capabilities")) {
    return fail("permission list: expected an object with permissions and capabilities");
  }
  const Json& permissions = root["permissions"];
  Acl acl;
  try {
    for (const auto& capability : root["capabilities"]) {
      Grant grant;
      grant.windows = capability.value("windows", std::vector<std::string>{});
      grant.local = capability.value("local", false);
      if (capability.contains("remote")) grant.remote_urls = capability["remote"].value("urls", std::vector<std::string>{});
      for (const auto& name : capability.at("permissions")) {
        const std::string id = name.get<std::string>();
        auto it = permissions.find(id);
        if (it == permissions.end()) return fail(fmt::format("permission list: unknown permission {}", id));
        for (const auto& command : it->value("commands", std::vector<std::string>{})) grant.commands.push_back(command);
        for (const auto& pattern : it->value("scope", std::vector<std::string>{})) grant.scope.push_back(pattern);
      }
      acl.grants_.push_back(std::move(grant));
    }
  } catch (const Json::exception& e) {
    return fail(fmt::format("permission list: {}", e.what()));
  }
  return acl;
}

const Acl& Acl::embedded() {
  static const Acl acl = [] {
    auto text = embedded_text("config/capabilities/default.json");
    auto resolved = text ? from_json_text(*text) : fail("permission list not embedded");
    // A build whose own permission list does not resolve grants nothing.
    return resolved ? std::move(*resolved) : Acl();
  }();
  return acl;
}

namespace {

bool origin_covered(const Grant& grant, std::string_view origin) {
  if (grant.local && url_matches(origin, std::string(kLocalOrigin) + "/*")) return true;
  return std::any_of(grant.remote_urls.begin(), grant.remote_urls.end(),
                     [&](const std::string& pattern) { return url_matches(origin, pattern); });
}

bool grant_covers(const Grant& grant, std::string_view window, std::string_view origin, std::string_view command) {
  if (std::find(grant.windows.begin(), grant.windows.end(), window) == grant.windows.end()) return false;
  if (std::find(grant.commands.begin(), grant.commands.end(), command) == grant.commands.end()) return false;
  return origin_covered(grant, origin);
}

}  // namespace

bool Acl::allows(std::string_view window, std::string_view origin, std::string_view command) const {
  return std::any_of(grants_.begin(), grants_.end(),
                     [&](const Grant& g) { return grant_covers(g, window, origin, command); });
}

std::vector<std::string> Acl::scope(std::string_view window, std::string_view origin, std::string_view command) const {
  std::vector<std::string> out;
  for (const auto& g : grants_) {
    if (grant_covers(g, window, origin, command)) out.insert(out.end(), g.scope.begin(), g.scope.end());
  }
  return out;
}

}  // namespace tillhost::app
