#include "app/run.h"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "app/acl.h"
#include "app/setup.h"
#include "common/log.h"
#include "desktop/host.h"
#include "platform/standard_streams.h"

namespace tillhost::app {
namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;  // 8,388,608

struct ContextJob {
  std::optional<common::Result<desktop::Context>> context;
  std::string failure;
};

void* build_context(void* data) {
  auto& job = *static_cast<ContextJob*>(data);
  try {
    job.context = desktop::Context::generate();
    // The permission list is resolved once, here; a list that does not resolve ends start-up.
    if (*job.context) {
      if (const auto& acl = Acl::load_embedded(); !acl) *job.context = common::fail(acl.error());
    }
  } catch (const std::exception& e) {
    job.failure = e.what();
  } catch (...) {
    job.failure = "unknown failure";
  }
  return nullptr;
}

// The configuration, assets and permission list, read on a thread with an 8 MiB stack. Ends the
// process with exit code 101 when that fails.
std::optional<desktop::Context> context_on_large_stack() {
  ContextJob job;
  pthread_attr_t attributes;
  pthread_t thread;
  bool created = pthread_attr_init(&attributes) == 0 && pthread_attr_setstacksize(&attributes, kContextStackBytes) == 0 &&
                 pthread_create(&thread, &attributes, build_context, &job) == 0;
  pthread_attr_destroy(&attributes);
  if (!created) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    return std::nullopt;
  }
  pthread_join(thread, nullptr);
  if (job.failure.empty() && job.context && !*job.context) job.failure = job.context->error();
  if (!job.failure.empty() || !job.context) {
    fmt::print(stderr, "the generated application context failed during creation: {}\n", job.failure);
    return std::nullopt;
  }
  return std::move(**job.context);
}

}  // namespace

int run(int, char**) {
  // The shell reads no input and writes its log on standard error alone; its own input and output
  // lead nowhere, as a program without a console has them, for everything it starts as well.
  auto detached = platform::detach_standard_streams();
  common::log::init();
  if (!detached) {
    common::log::get(common::log::kShell).warn("standard input and output left as they are: {}", detached.error());
  }

  auto state = std::make_shared<state::AppState>();
  auto setup_state = state;

  desktop::Builder builder;
  configure_app(builder, std::move(state), std::move(setup_state), desktop::system_opener());
  // A logout, a service manager's stop, Ctrl-C or a closed terminal closes the window, so that the
  // close stops the servers as the window manager's close would; so does a display that goes away,
  // which the host always turns into the windows' close. Nothing but the context's thread, ended
  // by now, has run before the build: the signals a launcher blocked are let through everywhere.
  builder.close_on_end_signals(true);

  auto context = context_on_large_stack();
  if (!context) return 101;

  auto app = builder.build(std::move(*context));
  if (!app) {
    fmt::print(stderr, "error while running Tillhost: {}\n", app.error());
    return 101;
  }
  (*app)->run();
  // Ended by a signal, the shell says so by its status, as tools conventionally do.
  if (auto signal_number = (*app)->closing_signal()) return 128 + *signal_number;
  return 0;
}

}  // namespace tillhost::app
