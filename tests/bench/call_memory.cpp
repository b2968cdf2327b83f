// Peak resident memory of the largest calls the shell takes, printed beside the idle figure. A
// call is bounded twice, by its bytes (kMaxCallBytes) and by its values (kMaxValues); each case
// spends its bytes another way: on the most values, on the values that cost most once parsed, on
// one long text, or on both. Each case runs in a fresh process of its own (this program started
// again), since the peak (VmHWM) only ever grows, and posts one body through the window's bridge
// (or one line through tillhost-invoke's call line) to the customer display, whose log line goes
// to the null device (one case runs the bridge's parse alone). The figures: the idle peak before
// the body exists, the peak once the body is held, and the peak of the whole call.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "app/acl.h"
#include "app/call_path.h"
#include "app/invoke_line.h"
#include "common/command_args.h"
#include "common/json.h"
#include "desktop/bridge.h"
#include "support/proc_status.h"

namespace {

using namespace tillhost;
using test::status_kib;

// `count` comma-separated copies of `item`, numbered where `item` holds "#" (replaced by the
// index in six digits, so that object keys differ).
std::string repeated(const std::string& item, std::size_t count) {
  std::string out;
  const auto mark = item.find('#');
  char digits[16];
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) out += ',';
    if (mark == std::string::npos) {
      out += item;
    } else {
      std::snprintf(digits, sizeof digits, "%06zu", i);
      out.append(item, 0, mark).append(digits).append(item, mark + 1);
    }
  }
  return out;
}

// The projection's text padded with a string member "screen" (or, for a projection that is not
// an object, blanks) so that the arguments' text is exactly `bytes` long.
std::string args_of_size(const std::string& projection_members, std::size_t bytes, bool screen_fill) {
  if (!screen_fill) {
    std::string text = R"({"projection":)" + projection_members + "}";
    if (text.size() < bytes) text += std::string(bytes - text.size(), ' ');
    return text;
  }
  std::string head = R"({"projection":{)" + projection_members + (projection_members.empty() ? "" : ",") + R"("screen":")";
  const std::string tail = "\"}}";
  return head + std::string(bytes - head.size() - tail.size(), 'x') + tail;
}

constexpr std::size_t kValues = common::kMaxValues;
constexpr std::size_t kBytes = common::kMaxCallBytes;

struct Case {
  const char* name;
  bool tool;                          // tillhost-invoke's call line instead of the window's bridge
  std::function<std::string()> args;  // the arguments object's text
  std::size_t parse_only = 0;         // not 0: only the bridge's parse, with this value limit
};

std::string mix(std::size_t values) { return args_of_size(repeated(R"("k#":{})", values - 3), kBytes, true); }

// Value counts below are those of the arguments object: itself, the projection, its contents.
const Case kCases[] = {
    {"largest zeros: [0,...] at the value limit", false,
     [] { return args_of_size("[" + repeated("0", kValues - 2) + "]", 0, false); }},
    {"largest empty objects: [{},...] at the value limit", false,
     [] { return args_of_size("[" + repeated("{}", kValues - 2) + "]", 0, false); }},
    {"largest members: {\"k000000\":{},...} at the value limit", false,
     [] { return args_of_size("{" + repeated(R"("k#":{})", kValues - 2) + "}", 0, false); }},
    {"largest text: one screen string filling the byte limit", false, [] { return args_of_size("", kBytes, true); }},
    {"largest mix: members at the value limit, a screen string filling the byte limit", false,
     [] { return mix(kValues); }},
    {"the bridge's parse alone, largest mix", false, [] { return mix(kValues); }, kValues},
    {"real display: 5000 lines", false,
     [] {
       return args_of_size(R"({"screen":"cart","lines":[)" +
                               repeated(R"({"name":"Article #","qty":1,"unit_price":2.5,"total":2.5})", 5000) + "]}",
                           0, false);
     }},
    {"refused: [{},...] filling the byte limit", false,
     [] { return args_of_size("[" + repeated("{}", (kBytes - 16) / 3) + "]", kBytes, false); }},
    {"tool, largest empty objects at the value limit", true,
     [] { return args_of_size("[" + repeated("{}", kValues - 2) + "]", 0, false); }},
    {"tool, refused: [0,...] filling the byte limit", true,
     [] { return args_of_size("[" + repeated("0", (kBytes - 80) / 2) + "]", kBytes - 80, false); }},
};

// The call's text, read into a string of its exact size: the one allocation the stream's bytes
// make in the shell, so that nothing built for the case lingers in the figures.
std::string read_whole(const char* file) {
  const int fd = ::open(file, O_RDONLY);
  if (fd < 0) return {};
  std::string text(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)), '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pread(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(done);
  return text;
}

int run_case(const Case& c, const char* file) {
  app::CallPath path(app::Acl::embedded(),
                     {std::make_shared<state::AppState>(), state::AppHandle{"/nonexistent"}});
  const long idle = status_kib("VmHWM");
  std::string body = read_whole(file);
  const std::size_t bytes = body.size();
  const long held = status_kib("VmHWM");

  std::string answer;
  if (c.parse_only != 0) {
    auto parsed = common::json_text::parse_nested(body, common::kMaxNesting, c.parse_only);
    answer = parsed ? "parsed" : parsed.error().message;
  } else if (c.tool) {
    answer = app::invoke_line(path, body, app::kLocalOrigin, "main");
    body.clear();
    body.shrink_to_fit();
  } else {
    desktop::BridgeRequest request{"POST", "/hardware_update_customer_display", std::string("http://127.0.0.1:8000"),
                                   [&body](std::size_t limit) -> std::optional<std::string> {
                                     if (body.size() > limit) return std::nullopt;
                                     return std::move(body);  // the stream's bytes, now the bridge's
                                   },
                                   std::string("text/plain;charset=UTF-8")};  // JSON, as the bridge sends it
    auto reply = desktop::answer_bridge(
        request,
        [&](std::string_view origin, std::string_view command) { return path.admit("main", origin, command); },
        [&](std::string_view origin, std::string_view command, const common::CommandArgs& args) {
          return path.call({"main", origin, command, args});
        });
    answer = std::to_string(reply.status) + " " + reply.body;
  }
  const long peak = status_kib("VmHWM");
  std::printf("%s\n  %zu bytes; answer %.70s\n  peak RSS (VmHWM): idle %ld MiB, body held %ld MiB, call %ld MiB"
              " (+%.1f MiB above idle)\n",
              c.name, bytes, answer.c_str(), idle / 1024, held / 1024, peak / 1024, (peak - idle) / 1024.0);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr int kCount = static_cast<int>(sizeof kCases / sizeof kCases[0]);
  if (argc == 4 && std::strcmp(argv[1], "--case") == 0) {
    const int i = std::atoi(argv[2]);
    return i >= 0 && i < kCount ? run_case(kCases[i], argv[3]) : 2;
  }
  std::printf("value limit %zu, byte limit %zu\n", kValues, kBytes);
  std::fflush(stdout);
  char file[] = "/tmp/tillhost-call-memory-XXXXXX";
  const int fd = ::mkstemp(file);
  if (fd < 0) return 2;
  ::close(fd);
  int failures = 0;
  for (int i = 0; i < kCount; ++i) {
    std::string text = kCases[i].args();
    if (kCases[i].tool) text = R"({"cmd":"hardware_update_customer_display","args":)" + text + "}";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    const pid_t child = fork();
    if (child == 0) {
      // A fresh image: a forked child would inherit this process's pages and peak.
      const int null_fd = ::open("/dev/null", O_WRONLY);
      if (null_fd >= 0) ::dup2(null_fd, 2);
      const std::string index = std::to_string(i);
      ::execl("/proc/self/exe", argv[0], "--case", index.c_str(), file, static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::printf("%s: the case failed (status %d)\n", kCases[i].name, status);
      ++failures;
    }
  }
  ::unlink(file);
  return failures == 0 ? 0 : 1;
}
