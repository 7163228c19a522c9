/*
 * Checks the hardware fingerprint in three stages: reading identifiers from sysfs-like files,
 * joining them into a canonical text, and hashing that text and caching the digest. The text is
 * compared directly and then hashed by a separate helper, so a failure shows whether the text or
 * the digest went wrong. The file tests build small trees in a temporary directory and pass those
 * paths in, so the real machine is not read.
 */
#include "enrol/fingerprint.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>

#include "support/tempdir.h"

namespace quorvex::enrol {
namespace {

using namespace quorvex::testsupport;

// Computes the expected digest straight from OpenSSL, apart from the code under test. EVP_Digest
// sets n to 32 for SHA-256, which gives 64 hex digits.
std::string sha256Hex(const std::string& s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

TEST(FingerprintTest, CanonicalTextOfTheSources) {
  struct Case {
    const char* name;
    std::vector<std::string> dmi, macs;
    std::string machineID;
    std::string text;  // "" when no identifier is left
  };
  // DMI values are trimmed and keep their case, and placeholders are dropped. MACs are trimmed and
  // lower-cased but not checked for placeholders, so an address of zeros stays at this stage. The
  // lines are sorted as whole lines, which puts "dmi=" before "mac=". The machine id is used only
  // when no other line is left.
  const Case cases[] = {
      {"one DMI value, no NIC", {"ABC"}, {}, "", "dmi=ABC"},
      {"trimmed, case kept", {"  Serial-9x \n"}, {}, "", "dmi=Serial-9x"},
      {"placeholders in any case",
       {"TO BE FILLED BY O.E.M.", "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", "None", " ", "ok1"},
       {},
       "",
       "dmi=ok1"},
      {"every placeholder",
       {"", "none", "unknown", "Default String", "to be filled by o.e.m.", "Not Specified",
        "not available", "00000000-0000-0000-0000-000000000000"},
       {},
       "mid",
       "machine-id=mid"},
      {"MAC lower-cased, no placeholder test",
       {},
       {" AA:BB:CC:00:11:22\n", "00:00:00:00:00:00"},
       "",
       "mac=00:00:00:00:00:00\nmac=aa:bb:cc:00:11:22"},
      {"dmi lines sort before mac lines", {"zz"}, {"00:aa"}, "", "dmi=zz\nmac=00:aa"},
      {"machine id only without DMI and MAC",
       {"unknown"},
       {" "},
       "  MachineID1 \n",
       "machine-id=MachineID1"},
      {"machine id ignored when a MAC is there", {}, {"aa:bb"}, "mid", "mac=aa:bb"},
      {"duplicates kept", {"S1", "S1"}, {}, "", "dmi=S1\ndmi=S1"},
      {"nothing usable", {"none"}, {""}, "  ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fp = Fingerprint(c.dmi, c.macs, c.machineID);
    if (c.text.empty()) {
      ASSERT_FALSE(fp);
      EXPECT_EQ(fp.error().message(),
                "enrol: no stable hardware identifier (no DMI, NIC MAC, or machine-id)");
      // Without an identifier there is no text or digest to compare.
      continue;
    }
    ASSERT_TRUE(fp) << fp.error().message();
    EXPECT_EQ(*canonicalText(c.dmi, c.macs, c.machineID), c.text);
    EXPECT_EQ(*fp, sha256Hex(c.text));
  }
  // A fixed vector: the digest is lower-case hex of SHA-256 over the text.
  EXPECT_EQ(*Fingerprint({"ABC"}, {}, ""),
            "aae59b994665ba8c50c3baecbf8766912e18edf15dbc8c7d240cceb7027e1f72");
}

TEST(FingerprintTest, OrderDoesNotMatterButEveryValueDoes) {
  std::string base = *Fingerprint({"u1", "s2"}, {"aa:01", "aa:02"}, "m");
  EXPECT_EQ(*Fingerprint({"s2", "u1"}, {"aa:02", "aa:01"}, "m"), base);
  // A changed machine id has no effect here because DMI values and MACs are present.
  EXPECT_EQ(*Fingerprint({"u1", "s2"}, {"aa:01", "aa:02"}, "other machine id"), base);
  // A repeated value adds a second line to the text and so changes the digest.
  EXPECT_NE(*Fingerprint({"u1", "s2", "s2"}, {"aa:01", "aa:02"}, "m"), base);
  EXPECT_NE(*Fingerprint({"u1", "s3"}, {"aa:01", "aa:02"}, "m"), base);
  EXPECT_NE(*Fingerprint({"u1", "s2"}, {"aa:01"}, "m"), base);
}

// A sysfs-like tree: DMI files, NICs with and without a backing device.
TEST(FingerprintTest, ReadSourcesFromTheMachineFiles) {
  TempDir d;
  WriteText(d / "dmi/product_uuid", "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF\n");
  WriteText(d / "dmi/board_serial", "  BoardSN-1 \n");
  WriteText(d / "dmi/product_serial", "To Be Filled By O.E.M.\n");
  struct Nic {
    const char* name;
    const char* mac;
    bool device;
  };
  // Only eth1 and eth0 should survive. lo is dropped even though it has a device, br0 has none,
  // eth2 has an address of zeros and eth3 an empty one.
  for (const Nic& n :
       {Nic{"eth1", "AA:BB:CC:DD:EE:02\n", true}, Nic{"eth0", "aa:bb:cc:dd:ee:01", true},
        Nic{"lo", "aa:aa:aa:aa:aa:aa", true}, Nic{"br0", "bb:bb:bb:bb:bb:bb", false},
        Nic{"eth2", "00:00:00:00:00:00", true}, Nic{"eth3", "", true}}) {
    WriteText(d / fmt::format("net/{}/address", n.name), n.mac);
    if (n.device) std::filesystem::create_directory(d / fmt::format("net/{}/device", n.name));
  }
  // A device link that points nowhere does not count.
  WriteText(d / "net/veth9/address", "cc:cc:cc:cc:cc:cc");
  std::filesystem::create_symlink(d / "missing", d / "net/veth9/device");
  WriteText(d / "machine-id", "0123abcd\n");

  Sources s = ReadSources({d / "dmi", d / "net", d / "machine-id"});
  // Placeholders are already dropped while reading, so just the board serial remains, trimmed. The
  // MACs keep their case here; lower-casing comes later, with the canonical text.
  EXPECT_EQ(s.dmi, std::vector<std::string>{"BoardSN-1"});
  EXPECT_EQ(s.macs, (std::vector<std::string>{"AA:BB:CC:DD:EE:02", "aa:bb:cc:dd:ee:01"}));
  EXPECT_EQ(s.machineID, "0123abcd");

  // Missing paths give empty sources, not an error. It is the fingerprint step that fails when
  // nothing is left.
  Sources none = ReadSources({d / "nope", d / "nope", d / "nope"});
  EXPECT_TRUE(none.dmi.empty());
  EXPECT_TRUE(none.macs.empty());
  EXPECT_EQ(none.machineID, "");
}

TEST(FingerprintTest, TheCacheSticks) {
  TempDir d;
  std::string path = d / "fingerprint";
  int calls = 0;
  Sources src{{"S1"}, {}, ""};
  // Captures by reference, so the test can swap the hardware through src and count how often it is
  // read.
  auto sources = [&] {
    ++calls;
    return src;
  };

  auto first = LoadOrComputeFingerprint(path, sources);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, sha256Hex("dmi=S1"));
  EXPECT_EQ(ReadText(path), *first + "\n");
  EXPECT_EQ(Mode(path), 0600);

  // Changed hardware does not change a cached value.
  src = Sources{{"S2"}, {}, ""};
  EXPECT_EQ(*LoadOrComputeFingerprint(path, sources), *first);
  // Still one call: with a cached value the sources are not even read.
  EXPECT_EQ(calls, 1);

  // Any non-blank text is the value, trimmed; a blank file is recomputed.
  WriteText(path, "  not-hex \n");
  EXPECT_EQ(*LoadOrComputeFingerprint(path, sources), "not-hex");
  WriteText(path, " \n\t");
  // The blank file forces a new computation, which now sees S2, the hardware set above.
  EXPECT_EQ(*LoadOrComputeFingerprint(path, sources), sha256Hex("dmi=S2"));
  EXPECT_EQ(ReadText(path), sha256Hex("dmi=S2") + "\n");

  // No identifier: the error unchanged, nothing written.
  std::string other = d / "fp2";
  auto none = LoadOrComputeFingerprint(other, [] { return Sources{}; });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "enrol: no stable hardware identifier (no DMI, NIC MAC, or machine-id)");
  // A file left behind here would be taken as the cached value on the next call.
  EXPECT_FALSE(testsupport::Exists(other));

  // The sources are good, so only the missing directory can cause the failure. The fingerprint is
  // not returned when it cannot be saved.
  auto unwritable = LoadOrComputeFingerprint(d / "no/such/dir/fp", sources);
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().message().rfind(
                "enrol: persist fingerprint " + (d / "no/such/dir/fp") + ": ", 0),
            0u)
      << unwritable.error().message();
}

}  // namespace
}  // namespace quorvex::enrol
