# The GUI suite drives real web views; cpp-httplib serves its remote pages over loopback.
target_link_libraries(${TEST_TARGET} PRIVATE PkgConfig::HTTPLIB)
set_tests_properties(${TEST_TARGET} PROPERTIES TIMEOUT 600)
# Caches, settings and web data of the suite stay in a temporary home of its own.
target_sources(${TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/gui/private_home.cpp)
