# The migration road starts the real cluster and web server of the development stand-ins through
# tillhost-invoke, with the database password in the test keyring: it shares the port ranges with
# the PostgreSQL and web suites and the credential entries with the credential-store suite.
set_tests_properties(${TEST_TARGET} PROPERTIES
  RESOURCE_LOCK "postgres_ports;web_ports;tillhost_credential_entries"
  TIMEOUT 900)
