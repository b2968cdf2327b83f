# The dispatcher's tests run the device-settings command bodies, which reach the session's
# credential store; they share its entries with the credential-store suite.
set_tests_properties(${TEST_TARGET} PROPERTIES RESOURCE_LOCK tillhost_credential_entries)
