# The suite changes the terminal's own entries in the session's Secret Service; suites that read
# or write them (through the shell or the device settings) take the same lock.
set_tests_properties(${TEST_TARGET} PROPERTIES RESOURCE_LOCK tillhost_credential_entries TIMEOUT 300)
# The suite also looks at the Secret Service's items itself.
target_link_libraries(${TEST_TARGET} PRIVATE PkgConfig::LIBSECRET)
