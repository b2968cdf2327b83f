# The suite changes the terminal's own entries in the session's Secret Service; suites that read
# or write them (through the shell or the device settings) take the same lock. Its starts against
# a failing keyring of its own run the real cluster and web server, so it shares their port
# ranges too.
set_tests_properties(${TEST_TARGET} PROPERTIES
  RESOURCE_LOCK "tillhost_credential_entries;postgres_ports;web_ports" TIMEOUT 300)
# The suite also looks at the Secret Service's items itself, and serves one of its own (GDBus).
target_link_libraries(${TEST_TARGET} PRIVATE PkgConfig::LIBSECRET)
