/*
 * Resolves a JSON permission list into grants, one per capability, and answers permission
 * questions against them. from_json_text looks up each capability's permission ids in the
 * "permissions" object, checks every command they grant against the known names, and gathers
 * windows, origin patterns, commands and scope into the grant. load_embedded resolves the
 * compiled-in list once and keeps the result; embedded stops the process when that result is a
 * failure. allows, admits_page and scope each scan every grant, and a grant counts only when the
 * window and the origin both match within it; allows and scope also require the command. An origin
 * is parsed strictly, but a pattern is only split apart, and a pattern's path is matched with
 * glob_matches.
 */
#include "app/acl.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "app/invoke_handler.h"
#include "common/embedded.h"
#include "common/json.h"
#include "desktop/opener.h"

namespace tillhost::app {
namespace {

// The accepted origin, with scheme and host lowercased; port stays empty when the origin names
// none.
struct OriginParts {
  std::string scheme;
  std::string host;
  std::optional<unsigned> port;
};

// Each byte goes to tolower as unsigned char, so bytes above 127 stay in its range.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// True for an empty text, so callers that need at least one character check that on their own.
bool every_char(std::string_view s, auto&& pred) { return std::all_of(s.begin(), s.end(), pred); }

// scheme://host[:port] and nothing else. Userinfo, a path (even "/"), a query, a fragment, a
// backslash or any character a host cannot hold make it no origin: every such form reads one
// host to one parser and another to the next, so none may be judged by its host.
std::optional<OriginParts> parse_origin(std::string_view origin) {
  auto sep = origin.find("://");
  // Rejecting sep == 0 keeps the scheme non-empty, which makes scheme.front() below valid.
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  std::string_view scheme = origin.substr(0, sep);
  if (!is_alpha(scheme.front()) ||
      !every_char(scheme, [](char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; })) {
    return std::nullopt;
  }
  std::string_view authority = origin.substr(sep + 3);
  std::string_view host = authority, port;
  // A bracketed literal keeps its brackets in host; its inside must be non-empty hex digits, ':'
  // and '.'.
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view inner = host.substr(1, host.size() - 2);
    if (inner.empty() || !every_char(inner, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'; })) {
      return std::nullopt;
    }
    // Only ":port" may follow the first ']': "[::1]]" or "[::1]x" is refused.
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else {
    // Split at the first colon; a second one stays in the port and fails the digit check, as in
    // "a:1:2".
    if (auto colon = authority.find(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      if (port.empty()) return std::nullopt;
    }
    if (host.empty() || !every_char(host, [](char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '.'; })) {
      return std::nullopt;
    }
  }
  OriginParts parts{ascii_lower(scheme), ascii_lower(host), std::nullopt};
  if (!port.empty()) {
    unsigned number = 0;
    // At most five digits keeps from_chars within unsigned, so its result needs no check; "99999"
    // parses and is refused below, while "08080" is accepted as 8080.
    if (port.size() > 5 || !every_char(port, is_digit)) return std::nullopt;
    (void)std::from_chars(port.data(), port.data() + port.size(), number);
    if (number > 65535) return std::nullopt;
    parts.port = number;
  }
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

bool origin_matches(std::string_view origin, std::string_view pattern) {
  auto o = parse_origin(origin);
  // An origin that fails the strict parse matches no pattern at all.
  if (!o) return false;
  // The pattern's port may be "*", which parse_origin would refuse: take it apart by hand.
  auto sep = pattern.find("://");
  if (sep == std::string_view::npos) return false;
  std::string scheme = ascii_lower(pattern.substr(0, sep));
  std::string_view rest = pattern.substr(sep + 3);
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  // The pattern itself is not validated; with no '/' its path counts as "/".
  std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  std::string_view host = authority, port = "";
  // The port is taken after the last colon, and only when the authority has no ']'; otherwise the
  // whole authority is compared as the host.
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos && authority.find(']') == std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (o->scheme != scheme || o->host != ascii_lower(host)) return false;
  // "*" accepts any port or none, an empty port only an origin without one, and any other text
  // must equal the decimal port, so "08080" never matches.
  if (port != "*") {
    if (port.empty()) {
      if (o->port) return false;
    } else if (!o->port || fmt::format("{}", *o->port) != port) {
      return false;
    }
  }
  // An origin names no path: it stands for its whole site, which a pattern limited to some
  // paths does not cover.
  return glob_matches("/", path);
}

// Dispatcher names first, then each plug-in's; duplicates are kept.
std::vector<std::string> known_commands(std::span<const desktop::Plugin> plugins) {
  std::vector<std::string> names;
  for (std::string_view command : command_names()) names.emplace_back(command);
  for (const auto& plugin : plugins) {
    for (const auto& command : plugin.command_names) names.push_back(desktop::plugin_command_name(plugin.name, command));
  }
  return names;
}

std::vector<std::string> shell_commands() {
  // Only the names are read: the opener's backend is never called.
  const desktop::Plugin plugins[] = {desktop::opener_plugin(desktop::OpenerBackend{})};
  return known_commands(plugins);
}

common::Result<Acl> Acl::from_json_text(std::string_view text, std::span<const std::string> known) {
  auto parsed = common::json_text::parse(text);
  if (!parsed) return common::fail("permission list: " + parsed.error());
  const common::Json& root = *parsed;
  // Both keys must exist before any capability is read.
  if (!root.is_object() || !root.contains("permissions") || !root.contains("capabilities")) {
    return common::fail("permission list: expected an object with permissions and capabilities");
  }
  const common::Json& permissions = root["permissions"];
  Acl acl;
  // Lookups that throw, such as at() on a capability without "permissions" or get on a non-string
  // id, end up as the failure text below.
  try {
    for (const auto& capability : root["capabilities"]) {
      Grant grant;
      // A capability without "windows" yields a grant that no window matches.
      grant.windows = capability.value("windows", std::vector<std::string>{});
      grant.local = capability.value("local", false);
      if (capability.contains("remote")) grant.remote_urls = capability["remote"].value("urls", std::vector<std::string>{});
      for (const auto& name : capability.at("permissions")) {
        const std::string id = name.get<std::string>();
        auto it = permissions.find(id);
        // The first unknown id or unknown command refuses the whole list; no partial Acl is
        // returned.
        if (it == permissions.end()) return common::fail(fmt::format("permission list: unknown permission {}", id));
        for (const auto& command : it->value("commands", std::vector<std::string>{})) {
          if (std::find(known.begin(), known.end(), command) == known.end()) {
            return common::fail(fmt::format(
                "permission list: permission {} grants unknown command {}; correct the command's name or remove it "
                "from the permission's commands",
                id, command));
          }
          grant.commands.push_back(command);
        }
        // Scopes of all of a capability's permissions merge into its one grant, unchecked.
        for (const auto& pattern : it->value("scope", std::vector<std::string>{})) grant.scope.push_back(pattern);
      }
      acl.grants_.push_back(std::move(grant));
    }
  } catch (const common::Json::exception& e) {
    return common::fail(fmt::format("permission list: {}", e.what()));
  }
  return acl;
}

const common::Result<Acl>& Acl::load_embedded() {
  // Initialised once even with concurrent first callers; a failure is kept as well and never
  // retried. run's context thread calls this during start-up, so a bad list ends start-up before
  // embedded is reached.
  static const common::Result<Acl> acl = []() -> common::Result<Acl> {
    auto text = common::embedded_text("config/capabilities/default.json");
    if (!text) return common::fail("permission list not embedded");
    return from_json_text(*text, shell_commands());
  }();
  return acl;
}

const Acl& Acl::embedded() {
  const auto& loaded = load_embedded();
  if (!loaded) {
    fmt::print(stderr, "the embedded permission list does not resolve: {}\n", loaded.error());
    std::abort();
  }
  return *loaded;
}

namespace {

bool origin_covered(const Grant& grant, std::string_view origin) {
  if (grant.local && origin_matches(origin, std::string(kLocalOrigin) + "/*")) return true;
  return std::any_of(grant.remote_urls.begin(), grant.remote_urls.end(),
                     [&](const std::string& pattern) { return origin_matches(origin, pattern); });
}

// Window and command are compared exactly; all three conditions must hold in the same grant, never
// across grants.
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

// Commands are ignored here: a grant with none still admits its origins.
bool Acl::admits_page(std::string_view window, std::string_view origin) const {
  return std::any_of(grants_.begin(), grants_.end(), [&](const Grant& g) {
    return std::find(g.windows.begin(), g.windows.end(), window) != g.windows.end() && origin_covered(g, origin);
  });
}

// Scopes of every covering grant, concatenated in grant order with duplicates kept; empty when no
// grant covers the call.
std::vector<std::string> Acl::scope(std::string_view window, std::string_view origin, std::string_view command) const {
  std::vector<std::string> out;
  for (const auto& g : grants_) {
    if (grant_covers(g, window, origin, command)) out.insert(out.end(), g.scope.begin(), g.scope.end());
  }
  return out;
}

}  // namespace tillhost::app
