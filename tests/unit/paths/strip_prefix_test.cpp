/*
 * Checks that strip_verbatim_prefix works on text alone. "\\?\UNC\" becomes the "\\" of a UNC path
 * and "\\?\" is dropped, both matched case-sensitively. Every other input, POSIX paths and the
 * empty string included, comes back unchanged.
 */
#include <gtest/gtest.h>

#include "supervisor/paths.h"

namespace tillhost::supervisor {
namespace {

struct Case {
  const char* input;
  const char* expected;
};

TEST(StripVerbatimPrefix, RemovesOnlyTheExtendedLengthPrefixes) {
  const Case cases[] = {
      {R"(\\?\UNC\server\share\app\bin\frankenphp.exe)", R"(\\server\share\app\bin\frankenphp.exe)"},
      {R"(\\?\C:\Program Files\Tillhost\bin)", R"(C:\Program Files\Tillhost\bin)"},
      {R"(\\?\UNC\)", R"(\\)"},
      {R"(\\?\)", ""},
      // Only the exact prefixes count; nothing else is normalised.
      {R"(\\?\unc\server\share)", R"(unc\server\share)"},
      {R"(\\server\share\x)", R"(\\server\share\x)"},
      {R"(\\.\C:\x)", R"(\\.\C:\x)"},
      {R"(C:\x\..\y)", R"(C:\x\..\y)"},
      {"/opt/tillhost/bin/frankenphp.exe", "/opt/tillhost/bin/frankenphp.exe"},
      {"relative/./path//x", "relative/./path//x"},
      {"", ""},
  };
  for (const auto& c : cases) {
    // native() compares the stored text exactly, with no path normalisation in between.
    EXPECT_EQ(strip_verbatim_prefix(c.input).native(), c.expected) << "input " << c.input;
  }
}

}  // namespace
}  // namespace tillhost::supervisor
