# The shell's start-up killed at many moments on the real cluster, migration and web server of
# the development stand-ins, with the database password in the test keyring: it shares the port
# ranges with the PostgreSQL and web suites and the credential entries with the credential-store
# suite. TILLHOST_CRASH_SEED in the environment picks other moments than the fixed default.
set_tests_properties(${TEST_TARGET} PROPERTIES
  RESOURCE_LOCK "postgres_ports;web_ports;tillhost_credential_entries"
  TIMEOUT 900)
