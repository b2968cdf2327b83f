# The GUI suite drives real web views; cpp-httplib serves its remote pages over loopback.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(${TEST_TARGET} PRIVATE PkgConfig::HTTPLIB)
set_tests_properties(${TEST_TARGET} PROPERTIES TIMEOUT 600)
