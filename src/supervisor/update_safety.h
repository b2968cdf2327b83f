#pragma once
// Whether the terminal's software may be updated now: only when the local web application
// confirms that no local change is still waiting to be sent to the central server.

#include "common/mutex.h"
#include "common/result.h"
#include "state/app_state.h"

namespace tillhost::supervisor {

// Asks `laravel_base_url` of the last successful start for its unsent count, once, within 3 s.
// Success only when the answer shows none pending; the error is the text the page is shown. The
// status lock is held only to copy the URL.
[[nodiscard]] common::Result<void> check_update_safety(common::Mutex<state::RuntimeStatus>& status);

}  // namespace tillhost::supervisor
