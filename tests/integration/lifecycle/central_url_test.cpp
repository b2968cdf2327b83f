// A central URL that cannot go bare into .env, whether it comes from the credential store or
// from CENTRAL_SYNC_BASE_URL, ends the start in phase "error" with the text that says what to do,
// before a server is started or .env is written.

#include <optional>
#include <string>

#include "platform/credential_store.h"
#include "road_fixture.h"
#include "supervisor/device_settings.h"
#include "support/scoped_env.h"

namespace tillhost::roadtest {
namespace {

// Sets the current entry (or removes it, with nothing) and removes the legacy one, whose value
// would otherwise be copied in; both are removed again at the end.
class CentralUrlEntry {
 public:
  explicit CentralUrlEntry(const std::optional<std::string>& value) {
    clear();
    if (value) {
      auto entry = store_.open(supervisor::kCurrentService, supervisor::kCentralUrlEntry);
      EXPECT_TRUE(entry && store_.write(*entry, *value));
    }
  }
  ~CentralUrlEntry() { clear(); }
  CentralUrlEntry(const CentralUrlEntry&) = delete;
  CentralUrlEntry& operator=(const CentralUrlEntry&) = delete;

 private:
  void clear() {
    for (auto service : {supervisor::kCurrentService, supervisor::kLegacyService}) {
      if (auto entry = store_.open(service, supervisor::kCentralUrlEntry)) (void)store_.remove(*entry);
    }
  }
  platform::CredentialStore& store_ = platform::default_credential_store();
};

TEST_F(Road, ACentralUrlThatCannotGoIntoTheEnvFileEndsTheStartWithItsText) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    std::optional<std::string> env;
  };
  for (const Case& c : {Case{"from_the_environment", std::nullopt, "https://central.example/#sync"},
                        Case{"from_the_store", "https://central.example/a b", "https://central.example"}}) {
    SCOPED_TRACE(c.name);
    test::ScopedEnv env(std::string(supervisor::kCentralUrlVariable), c.env);
    CentralUrlEntry stored(c.stored);
    clear_phases();
    start();
    EXPECT_EQ(phases(), (std::vector<std::string>{"resolving_paths", "error"}));
    const state::RuntimeStatus status = get_runtime_status(*state);
    EXPECT_EQ(status.phase, state::RuntimePhase::error);
    EXPECT_EQ(status.detail, supervisor::kCentralUrlCharacters);
    EXPECT_TRUE(data.postgres_processes().empty());
    EXPECT_TRUE(test::RoadData::frankenphp_processes(test::standin_runtime()).empty());
    EXPECT_FALSE(fs::exists(data.data_root() / "config" / ".env"));
  }
}

}  // namespace
}  // namespace tillhost::roadtest
