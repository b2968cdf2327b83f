// The start-up sequence and the update-safety check are not in this build yet.
#include "supervisor/commands.h"

namespace tillhost::supervisor::commands {

Answer retry_runtime(const AppHandle&, std::shared_ptr<AppState>) { return fail(not_available("retry_runtime")); }
Answer check_update_safety(AppState&) { return fail(not_available("check_update_safety")); }

}  // namespace tillhost::supervisor::commands
