// Interface listing against fixtures, this machine's `ip`, and a network
// namespace of our own; AppendParams.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "netif/netif.h"
#include "process/subprocess.h"

namespace quorvex::netif {
namespace {

using contract::NetIface;
using ::testing::IsEmpty;

// Builds an IPv4 fixture. inet_pton fills the first four bytes of ip in network order and the rest
// stay zero. Pass network as false for an address that has no mask. text must be a valid dotted
// quad, because a malformed one leaves the bytes zero.
Address v4(const char* text, bool network = true) {
  Address a{AF_INET, {}, network};
  inet_pton(AF_INET, text, a.ip.data());
  return a;
}
Address v6(const char* text) {
  Address a{AF_INET6, {}, true};
  inet_pton(AF_INET6, text, a.ip.data());
  return a;
}
constexpr unsigned kUp = IFF_UP | IFF_RUNNING;

TEST(Netif, Ipv4OfTakesTheFirstFourByteNetworkAddress) {
  struct {
    const char* name;
    std::vector<Address> addrs;
    std::string want;
  } cases[] = {
      {"plain", {v4("10.0.0.5"), v4("10.0.0.6")}, "10.0.0.5"},
      {"IPv6 before IPv4", {v6("fd00::1"), v4("192.0.2.7")}, "192.0.2.7"},
      {"IPv4-mapped IPv6", {v6("fe80::1"), v6("::ffff:198.51.100.3")}, "198.51.100.3"},
      {"IPv4-compatible is not mapped", {v6("::198.51.100.3")}, ""},
      {"address without mask skipped", {v4("10.0.0.1", false), v4("10.0.0.2")}, "10.0.0.2"},
      {"IPv6 only", {v6("fd00::1"), v6("fe80::2")}, ""},
      {"no address", {}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ipv4Of(Interface{"eth0", kUp, c.addrs}), c.want) << c.name;
  }
}

TEST(Netif, QualifyingKeepsUpNonLoopbackWithIPv4InOrder) {
  // Each rejected entry fails for one reason: loopback, down, IPv6 only, or no address at all.
  // eth2 lists its IPv6 address first and must still be reported by its IPv4 one.
  std::vector<Interface> ifaces = {
      {"lo", kUp | IFF_LOOPBACK, {v4("127.0.0.1"), v6("::1")}},
      {"eth1", kUp, {v4("192.0.2.9")}},
      {"eth0", IFF_BROADCAST, {v4("10.1.0.1")}},  // down
      {"v6only", kUp, {v6("fd00::5")}},
      {"bare", kUp, {}},
      {"eth2", kUp, {v6("fe80::1"), v4("203.0.113.4")}},
  };
  EXPECT_EQ(qualifying(ifaces),
            (std::vector<NetIface>{{"eth1", "192.0.2.9"}, {"eth2", "203.0.113.4"}}));
  EXPECT_THAT(qualifying({}), IsEmpty());
}

TEST(Netif, AppendParams) {
  using P = std::vector<std::string>;
  // The joiner depends only on whether the URL already holds a '?': without one the first
  // parameter follows '?', otherwise '&'. That is why a URL ending in a bare '?' becomes "?&a=1".
  struct {
    std::string url;
    P params;
    std::string want;
  } cases[] = {
      {"udp://239.1.1.1:5000", {"localaddr=10.0.0.5"}, "udp://239.1.1.1:5000?localaddr=10.0.0.5"},
      {"udp://239.1.1.1:5000?pkt_size=1316",
       {"localaddr=10.0.0.5"},
       "udp://239.1.1.1:5000?pkt_size=1316&localaddr=10.0.0.5"},
      {"udp://@239.1.1.1:5000", {"a=1", "b=2"}, "udp://@239.1.1.1:5000?a=1&b=2"},
      {"udp://239.1.1.1:5000?", {"a=1"}, "udp://239.1.1.1:5000?&a=1"},
      {"udp://x/?a=%20 b", {}, "udp://x/?a=%20 b"},  // unchanged, byte for byte
      {"udp://x", {"n=a b&c"}, "udp://x?n=a b&c"},   // never escaped
  };
  for (const auto& c : cases) EXPECT_EQ(AppendParams(c.url, c.params), c.want) << c.url;
}

TEST(Netif, IPv4ForEmptyOrUnknownName) {
  EXPECT_EQ(IPv4For(""), "");
  EXPECT_EQ(IPv4For("no-such-if0"), "");
}

// Runs argv to its end and returns its standard output, or an empty string when there is no
// result. A failure under mustSucceed is recorded without stopping the caller; with false the
// caller judges by the output alone.
std::string run(std::vector<std::string> argv, bool mustSucceed = true) {
  process::SpawnOptions o;
  o.argv = std::move(argv);
  auto r = process::Capture(base::Context::Background(), o);
  if (mustSucceed) {
    // argv has been moved from by now, so the name comes from o.argv.
    EXPECT_TRUE(r && r->status.ok()) << o.argv[0] << ": " << (r ? r->err : "");
  }
  return r ? r->out : "";
}

// What `ip` says: every interface's first IPv4 address, and the interfaces
// that are up and not loopback, in index order.
struct IpView {
  std::map<std::string, std::string> first;  // name -> first IPv4
  std::vector<NetIface> listed;
};

// Addresses are read first because the pass over the links looks each name up in the map they
// fill.
IpView ipView() {
  IpView v;
  std::istringstream addrs(run({"ip", "-4", "-o", "addr", "show"}));
  for (std::string line; std::getline(addrs, line);) {
    std::istringstream f(line);
    std::string idx, name, family, cidr;
    f >> idx >> name >> family >> cidr;
    if (family != "inet") continue;
    v.first.try_emplace(name, cidr.substr(0, cidr.find('/')));
  }
  std::istringstream links(run({"ip", "-o", "link", "show"}));
  for (std::string line; std::getline(links, line);) {
    std::istringstream f(line);
    std::string idx, name, flags;
    f >> idx >> name >> flags;
    // Here the name carries a colon and perhaps a peer: "qa@qb:" and "qa:" both become "qa", the
    // form used as key in first.
    name = name.substr(0, name.find_first_of("@:"));
    // UP must follow a comma or the opening bracket, otherwise LOWER_UP would match as well.
    bool up = flags.find(",UP") != std::string::npos || flags.find("<UP") != std::string::npos;
    bool loopback = flags.find("LOOPBACK") != std::string::npos;
    if (up && !loopback && v.first.contains(name)) v.listed.push_back({name, v.first[name]});
  }
  return v;
}

// Compares two snapshots taken one after the other, so addresses must not change in between. The
// loop over first also covers interfaces that List leaves out, such as loopback and those that are
// down.
void expectAgreesWithIp() {
  IpView ip = ipView();
  auto list = List();
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(*list, ip.listed);
  for (const auto& [name, addr] : ip.first) EXPECT_EQ(IPv4For(name), addr) << name;
}

TEST(Netif, AgreesWithIpOnThisMachine) { expectAgreesWithIp(); }

// A network namespace of this thread's own, left again at the end: a veth
// pair (one end up, one down), a bridge with IPv6 only, a bridge whose only
// IPv4 address carries an alias label, and loopback up.
TEST(Netif, NamespaceWithInterfacesOfEveryKind) {
  // Opened before unshare, since afterwards this path names the new namespace and the way back
  // would be lost. thread-self matters because unshare moves only the calling thread.
  int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(home, 0) << std::strerror(errno);
  if (::unshare(CLONE_NEWNET) != 0) {
    // Saved because close may overwrite errno before the message is built.
    int e = errno;
    ::close(home);
    GTEST_SKIP() << "cannot make a network namespace here: " << std::strerror(e);
  }
  // A destructor, so the thread returns to its first namespace on the skip below as well as at the
  // normal end; later tests on this thread depend on that.
  struct Leave {
    int fd;
    ~Leave() {
      EXPECT_EQ(::setns(fd, CLONE_NEWNET), 0) << std::strerror(errno);
      ::close(fd);
    }
  } leave{home};

  run({"ip", "link", "add", "qa", "type", "veth", "peer", "name", "qb"}, false);
  if (run({"ip", "-o", "link", "show", "qa"}, false).empty()) {
    GTEST_SKIP() << "cannot add a veth pair in a network namespace here";
  }
  for (auto cmd : std::vector<std::vector<std::string>>{
           {"ip", "link", "set", "lo", "up"},
           {"ip", "link", "set", "qa", "up"},
           {"ip", "addr", "add", "10.77.0.1/24", "dev", "qa"},
           {"ip", "addr", "add", "10.77.0.9/24", "dev", "qa"},
           {"ip", "addr", "add", "10.77.1.1/24", "dev", "qb"},
           {"ip", "link", "add", "qbr", "type", "bridge"},
           {"ip", "link", "set", "qbr", "up"},
           {"ip", "addr", "add", "fd00::1/64", "dev", "qbr", "nodad"},
           {"ip", "link", "add", "qbr2", "type", "bridge"},
           {"ip", "link", "set", "qbr2", "up"},
           {"ip", "addr", "add", "10.77.2.1/24", "dev", "qbr2", "label", "qbr2:alias"},
       }) {
    run(cmd);
  }
  // qa has no carrier while its peer qb is down, yet it is expected here: being set up is enough.
  EXPECT_EQ(List(), (std::vector<NetIface>{{"qa", "10.77.0.1"}, {"qbr2", "10.77.2.1"}}));
  EXPECT_EQ(IPv4For("qb"), "10.77.1.1");  // down, but the address is there
  EXPECT_EQ(IPv4For("qbr"), "");
  EXPECT_EQ(IPv4For("lo"), "127.0.0.1");
  EXPECT_EQ(IPv4For("qbr2:alias"), "");  // a label, not an interface
  expectAgreesWithIp();
}

}  // namespace
}  // namespace quorvex::netif
