# The web back end's suite starts FrankenPHP stand-ins on the web ports 18080 to 18199 and, end to
# end, a PostgreSQL cluster in the PostgreSQL port range. The health-wait cases that make all 90
# tries (about 40 s, side by side) run as a test of their own with the extra label "slow"; CI
# runs it with the rest.
get_test_property(${TEST_TARGET} ENVIRONMENT web_test_environment)
set_tests_properties(${TEST_TARGET} PROPERTIES
  RESOURCE_LOCK "postgres_ports;web_ports"
  TIMEOUT 600)
set_property(TEST ${TEST_TARGET} APPEND PROPERTY ENVIRONMENT "GTEST_FILTER=-HealthWaitSlow.*")

add_test(NAME ${TEST_TARGET}_slow COMMAND ${TEST_TARGET} --gtest_filter=HealthWaitSlow.*)
set_tests_properties(${TEST_TARGET}_slow PROPERTIES
  LABELS "integration;slow"
  TIMEOUT 300
  ENVIRONMENT "${web_test_environment}")

# Debian builds cpp-httplib as a shared library.
target_link_libraries(${TEST_TARGET} PRIVATE PkgConfig::HTTPLIB)
