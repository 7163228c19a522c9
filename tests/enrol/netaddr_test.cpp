#include "enrol/netaddr.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace quorvex::enrol {
namespace {

TEST(ManagementAddressTest, PickPrefersPublicThenFirstPrivate) {
  struct Case {
    const char* name;
    std::vector<std::string> addrs;
    std::string want;
  };
  const Case cases[] = {
      {"public after private", {"10.0.0.5/24", "203.0.113.7/24"}, "203.0.113.7"},
      {"public before private", {"203.0.113.7/24", "10.0.0.5/24"}, "203.0.113.7"},
      {"first private wins", {"10.0.0.5/8", "192.168.1.9/24"}, "10.0.0.5"},
      {"first private wins, other order", {"192.168.1.9/24", "10.0.0.5/8"}, "192.168.1.9"},
      {"172.16/12 is private", {"172.31.255.1/16", "172.32.0.1/16"}, "172.32.0.1"},
      {"100.64/10 counts as public", {"10.1.1.1/8", "100.64.0.1/10"}, "100.64.0.1"},
      {"link-local, loopback, IPv6 only",
       {"169.254.3.4/16", "127.0.0.1/8", "fe80::1/64", "2001:db8::1/64"},
       ""},
      {"unspecified, broadcast, multicast", {"0.0.0.0", "255.255.255.255", "224.0.0.251"}, ""},
      {"plain IP without prefix", {"198.51.100.4"}, "198.51.100.4"},
      {"IPv4-mapped IPv6 counts as IPv4", {"::ffff:198.51.100.9/96"}, "198.51.100.9"},
      {"not an address", {"eth0", "10.0.0.1/abc", "10.0.0.1/33", "", "10.0.0.300/24"}, ""},
      {"garbage then private", {"x", "10.9.8.7/24"}, "10.9.8.7"},
      {"nothing", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pickIPv4(c.addrs), c.want);
  }
}

TEST(ManagementAddressTest, AddrIPTakesPrefixOrPlainAddress) {
  EXPECT_TRUE(addrIP("10.0.0.1/24"));
  EXPECT_TRUE(addrIP("10.0.0.1"));
  EXPECT_TRUE(addrIP("2001:db8::1/128"));
  EXPECT_FALSE(addrIP("2001:db8::1/129"));
  EXPECT_FALSE(addrIP("10.0.0.1/"));
  EXPECT_FALSE(addrIP("host.example"));
  EXPECT_EQ(*addrIP("10.0.0.1/24"), *addrIP("::ffff:10.0.0.1"));
}

// The real interface list, in a network namespace of our own with a veth
// pair: only the interface that is up counts.
TEST(ManagementAddressTest, OnlyInterfacesThatAreUpCount) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    auto report = [&](const std::string& s) {
      std::string line = s + "\n";
      if (::write(fds[1], line.data(), line.size()) < 0) ::_exit(3);
    };
    if (::unshare(CLONE_NEWNET) != 0) {
      report("SKIP unshare: " + std::string(std::strerror(errno)));
      ::_exit(0);
    }
    if (std::system("ip link add q0 type veth peer name q1 && ip addr add 10.0.0.5/24 dev q0 && "
                    "ip addr add 203.0.113.7/24 dev q1 && ip link set q0 up && ip link set lo up "
                    ">/dev/null 2>&1") != 0) {
      report("SKIP no veth support");
      ::_exit(0);
    }
    report(ManagementIPv4());
    if (std::system("ip link set q1 up") != 0) ::_exit(4);
    report(ManagementIPv4());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  if (out.starts_with("SKIP")) GTEST_SKIP() << out;
  EXPECT_EQ(out, "10.0.0.5\n203.0.113.7\n");
}

}  // namespace
}  // namespace quorvex::enrol
