# The update-safety suite serves its answers from loopback HTTP servers (cpp-httplib, a shared
# library on Debian) on ports the system picks; the time-out cases take a few seconds each.
pkg_check_modules(UPDATE_SAFETY_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(${TEST_TARGET} PRIVATE PkgConfig::UPDATE_SAFETY_HTTPLIB)
set_tests_properties(${TEST_TARGET} PROPERTIES TIMEOUT 300)
