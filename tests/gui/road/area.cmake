# The whole road in the real window: the shell's own set-up hook starts the development
# stand-ins' cluster and web server, and the database password goes to the test keyring, so the
# suite shares the port ranges and the credential entries with the suites that use them.
target_link_libraries(${TEST_TARGET} PRIVATE PkgConfig::HTTPLIB)
set_tests_properties(${TEST_TARGET} PROPERTIES
  RESOURCE_LOCK "postgres_ports;web_ports;tillhost_credential_entries;loopback_port_9100"
  TIMEOUT 900)
# Caches, settings and web data of the suite stay in a temporary home of its own.
target_sources(${TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/gui/private_home.cpp)
