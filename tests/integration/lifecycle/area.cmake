# The start-up sequence runs the real cluster, migration and web server of the development
# stand-ins, and keeps its database password in the test keyring: it shares the port ranges with
# the PostgreSQL and web suites and the credential entries with the credential-store suite. The case
# whose health wait makes all 90 tries (about 40 s) runs as a test of its own with the extra label
# "slow".
get_test_property(${TEST_TARGET} ENVIRONMENT lifecycle_test_environment)
set_tests_properties(${TEST_TARGET} PROPERTIES
  RESOURCE_LOCK "postgres_ports;web_ports;tillhost_credential_entries"
  TIMEOUT 900)
set_property(TEST ${TEST_TARGET} APPEND PROPERTY ENVIRONMENT "GTEST_FILTER=-*Slow*")

add_test(NAME ${TEST_TARGET}_slow COMMAND ${TEST_TARGET} --gtest_filter=*Slow*)
set_tests_properties(${TEST_TARGET}_slow PROPERTIES
  LABELS "integration;slow"
  RESOURCE_LOCK "postgres_ports;web_ports;tillhost_credential_entries"
  TIMEOUT 600
  ENVIRONMENT "${lifecycle_test_environment}")
