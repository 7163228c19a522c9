// The UDP input URLs a worker's ffmpeg takes, read as ffmpeg reads them.
#include <gtest/gtest.h>

#include "netif/udpurl.h"

namespace quorvex::netif {
namespace {

TEST(UdpURL, Forms) {
  struct {
    std::string url;
    std::string host;
    int port;
    bool multicast, ipv6;
    std::string endpoint;
  } cases[] = {
      {"udp://@239.1.1.1:5000", "239.1.1.1", 5000, true, false, "239.1.1.1:5000"},
      {"udp://239.1.1.1:5000", "239.1.1.1", 5000, true, false, "239.1.1.1:5000"},
      {"  UDP://@@239.255.255.255:1  ", "239.255.255.255", 1, true, false, "239.255.255.255:1"},
      {"udp://@:5000", "", 5000, false, false, "5000"},
      {"udp://:65535", "", 65535, false, false, "65535"},
      {"udp://@127.0.0.1:5000", "127.0.0.1", 5000, false, false, "127.0.0.1:5000"},
      {"udp://@223.255.255.255:5000", "223.255.255.255", 5000, false, false,
       "223.255.255.255:5000"},
      {"udp://@240.0.0.1:5000", "240.0.0.1", 5000, false, false, "240.0.0.1:5000"},
      {"udp://encoder.example:5000", "encoder.example", 5000, false, false, "encoder.example:5000"},
      {"udp://@[ff15::1]:5000", "ff15::1", 5000, true, true, "[ff15::1]:5000"},
      {"udp://[::1]:5000", "::1", 5000, false, true, "[::1]:5000"},
      {"udp://@239.1.1.1:5000/", "239.1.1.1", 5000, true, false, "239.1.1.1:5000"},
      {"rtp://239.0.0.1:5004", "239.0.0.1", 5004, true, false, "239.0.0.1:5004"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = ParseUdpURL(c.url);
    // Stops the whole test at the first URL that does not parse, since u is dereferenced below.
    ASSERT_TRUE(u);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->multicast, c.multicast);
    EXPECT_EQ(u->ipv6, c.ipv6);
    EXPECT_EQ(u->Endpoint(), c.endpoint);
  }
}

TEST(UdpURL, Refused) {
  // Ports must be plain digits from 1 to 65535, so 0 and 65536 fail at either edge. An IPv6 host
  // needs both brackets and a colon before the port, and no path beyond a lone "/" is taken.
  for (std::string url :
       {"", "udp://", "udp://239.1.1.1", "239.1.1.1:5000", "udp://@:0", "udp://@:65536",
        "udp://@:50x0", "udp://@:-1", "udp://::1:5000", "udp://[::1]5000", "udp://[zz::1]:5000",
        "udp://[::1:5000", "srt://1.2.3.4:9000", "http://1.2.3.4:80", "udp://@:5000/path"}) {
    EXPECT_FALSE(ParseUdpURL(url)) << url;
  }
}

// Query parameters in order, as written; the URL again without some.
TEST(UdpURL, Query) {
  auto u = ParseUdpURL("udp://@239.1.1.1:5000?localaddr=10.0.0.5&&fifo_size=1000&reuse=1&x");
  ASSERT_TRUE(u);
  // The empty piece between the two '&' is not counted.
  EXPECT_EQ(u->query.size(), 4u);
  EXPECT_EQ(u->Param("localaddr"), "10.0.0.5");
  // A parameter without '=' reads as an empty string, which keeps it distinct from an absent one.
  EXPECT_EQ(u->Param("x"), "");
  EXPECT_EQ(u->Param("missing"), std::nullopt);
  // The remaining parameters keep their order, whatever the order of the names given, and x stays
  // without '='.
  EXPECT_EQ(u->Without({"reuse", "localaddr"}), "udp://@239.1.1.1:5000?fifo_size=1000&x");
  // With nothing left the '?' goes too.
  EXPECT_EQ(u->Without({"localaddr", "fifo_size", "reuse", "x"}), "udp://@239.1.1.1:5000");
  auto v6 = ParseUdpURL("udp://[::1]:5000?reuse=1");
  ASSERT_TRUE(v6);
  // The URL is rebuilt from its parts, so '@' appears although the input had none.
  EXPECT_EQ(v6->Without({"reuse"}), "udp://@[::1]:5000");
  auto any = ParseUdpURL("udp://:5000?reuse=1&timeout=1");
  ASSERT_TRUE(any);
  EXPECT_EQ(any->Without({"reuse"}), "udp://@:5000?timeout=1");
}

}  // namespace
}  // namespace quorvex::netif
