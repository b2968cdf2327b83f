#pragma once
// The two checks that a local PostgreSQL server accepts the terminal's role and password, each
// of which also makes sure that the application database "pos_local" exists.
//
// Both run synchronously on the calling thread over libpq: plain TCP to 127.0.0.1, TLS and GSS
// encryption off, no connect time-out. Neither logs anything, and no error text they answer
// carries the password (libpq's own texts never include it).

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/result.h"
#include "platform/process.h"

namespace tillhost::supervisor {

// One connection, no pause and no retry. A failed connect answers
// "Existing PostgreSQL is not reachable: {client text}"; a failing database check answers the
// client's text alone.
[[nodiscard]] common::Result<void> probe_existing_postgres(std::uint16_t port, const std::string& password);

// Up to 60 connection attempts, each after a pause of 250 ms (the first too). The first connect
// that succeeds decides: its database check is the answer, success or the client's text alone,
// with no further attempt. After 60 failed connects:
// "PostgreSQL did not become ready: {text of the 60th}".
[[nodiscard]] common::Result<void> wait_postgres_ready(std::uint16_t port, const std::string& password);

// The same wait for a server this shell has just started, whose output goes to `log_file`: it
// also ends as soon as that server has exited, which is looked at before every attempt, with
// "PostgreSQL exited during start-up ({exit status}). See {log file} for the reason, then press
// Retry." The server is then reaped. A server whose end cannot be looked at is waited for as
// any other.
[[nodiscard]] common::Result<void> wait_postgres_ready(std::uint16_t port, const std::string& password,
                                                       platform::Child& server, const std::filesystem::path& log_file);

}  // namespace tillhost::supervisor
