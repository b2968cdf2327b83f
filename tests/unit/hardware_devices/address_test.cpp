// The printer address reader: which texts are taken as one address as they are, and which are
// refused before the system's resolver could read them another way. No case here needs the
// network: the refusals are made before any look-up, and localhost comes from the hosts file.
#include <gtest/gtest.h>

#include <string>

#include "hardware/tcp.h"

namespace tillhost::hardware::tcp {
namespace {

TEST(PrinterAddress, StrictLiteralsAreTakenAsTheyAre) {
  struct Case {
    const char* text;
    const char* resolved;
  };
  const Case cases[] = {
      {"127.0.0.1:9100", "127.0.0.1:9100"},
      {"127.0.0.10:9100", "127.0.0.10:9100"},
      {"0.0.0.0:1", "0.0.0.0:1"},
      {"255.255.255.255:65535", "255.255.255.255:65535"},
      {"192.168.1.50:9100", "192.168.1.50:9100"},
      {"10.0.0.7:0", "10.0.0.7:0"},
      {"[::1]:9100", "[::1]:9100"},
      {"[0:0:0:0:0:0:0:01]:9100", "[::1]:9100"},
      {"[::ffff:127.0.0.1]:9100", "[::ffff:127.0.0.1]:9100"},
      {"::1:9100", "[::1]:9100"},
  };
  for (const auto& c : cases) {
    auto got = resolve(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error();
    ASSERT_EQ(got->size(), 1u) << c.text;
    EXPECT_EQ(got->front().to_string(), c.resolved) << c.text;
  }
}

TEST(PrinterAddress, NumericHostsThatAreNotAStrictQuadAreRefused) {
  const std::string quad(kNotDottedQuad);
  const std::string hexadecimal(kHexadecimalHost);
  auto leading_zero = [](const char* number) {
    return std::string("the number ") + number +
           " in the IPv4 address has a leading zero; type the address without leading zeros";
  };
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      // The legacy reader would take these as octal.
      {"127.0.0.010:9100", leading_zero("010")},
      {"010.0.0.1:9100", leading_zero("010")},
      {"0177.0.0.1:9100", leading_zero("0177")},
      {"127.0.0.00:9100", leading_zero("00")},
      {"192.168.001.050:9100", leading_zero("001")},
      // Fewer or more parts than four, or parts out of range.
      {"127.1:9100", quad},
      {"10.1:9100", quad},
      {"10.0.1:9100", quad},
      {"2130706433:9100", quad},
      {"127.0.0.1.5:9100", quad},
      {"127.0.0.1.:9100", quad},
      {"127..0.1:9100", quad},
      {".:9100", quad},
      {"127.0.0.256:9100", quad},
      {"1000.0.0.1:9100", quad},
      // Hexadecimal, whole or in parts, in either case.
      {"0x7f.1:9100", hexadecimal},
      {"0x7f000001:9100", hexadecimal},
      {"0X7F.0.0.1:9100", hexadecimal},
      {"127.0.0.0x8:9100", hexadecimal},
      {"0x7f.0.0.1.:9100", hexadecimal},
      {"0x:9100", hexadecimal},
  };
  for (const auto& c : cases) {
    auto got = resolve(c.text);
    ASSERT_FALSE(got) << c.text << " was taken";
    EXPECT_EQ(got.error(), c.error) << c.text;
  }
}

TEST(PrinterAddress, TextWithANulCharacterIsRefusedWhereverItStands) {
  using namespace std::string_literals;
  for (const std::string& text : {"127.0.0.1\0.invalid:9100"s, "\0"s, "printer\0:9100"s, "127.0.0.1:91\0"s,
                                  "[::1\0]:9100"s, "localhost:9100\0"s}) {
    auto got = resolve(text);
    ASSERT_FALSE(got) << ::testing::PrintToString(text);
    EXPECT_EQ(got.error(), "the address contains a NUL character") << ::testing::PrintToString(text);
  }
}

TEST(PrinterAddress, AnUnbracketedHostWithAColonIsReadAsIpv6Only) {
  // An IPv4 form inside an IPv6 address is read strictly too.
  auto got = resolve("::ffff:127.0.0.010:9100");
  ASSERT_FALSE(got) << "taken";
  EXPECT_EQ(got.error(), "failed to look up address information: Name or service not known");
}

TEST(PrinterAddress, PortRulesComeBeforeTheHost) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"127.0.0.010", "invalid socket address"},
      {"127.0.0.010:abc", "invalid port value"},
      {"0x7f.1:65536", "invalid port value"},
  };
  for (const auto& c : cases) {
    auto got = resolve(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error(), c.error) << c.text;
  }
}

TEST(PrinterAddress, HostNamesStillGoToTheResolver) {
  auto got = resolve("localhost:9100");
  ASSERT_TRUE(got) << got.error();
  ASSERT_FALSE(got->empty());
  for (const auto& a : *got) {
    EXPECT_TRUE(a.to_string() == "127.0.0.1:9100" || a.to_string() == "[::1]:9100") << a.to_string();
  }
}

}  // namespace
}  // namespace tillhost::hardware::tcp
