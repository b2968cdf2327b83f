# The update-safety suite serves its answers from loopback HTTP servers (cpp-httplib, a shared
# library on Debian) on ports the system picks; the time-out cases take a few seconds each.
target_link_libraries(${TEST_TARGET} PRIVATE PkgConfig::HTTPLIB)
set_tests_properties(${TEST_TARGET} PROPERTIES TIMEOUT 300)
