# The cluster tests start real servers on the PostgreSQL port range, as the web back end's suite
# does; several cases wait out the 60 readiness attempts (about 15 s each).
set_tests_properties(${TEST_TARGET} PROPERTIES RESOURCE_LOCK postgres_ports TIMEOUT 1200)
