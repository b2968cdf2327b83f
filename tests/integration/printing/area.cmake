# The suite binds loopback port 9100 for the default-port case; the time-out cases take about
# 25 seconds together.
set_tests_properties(${TEST_TARGET} PROPERTIES RESOURCE_LOCK loopback_port_9100 TIMEOUT 300)
