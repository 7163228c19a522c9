#include "enrol/identity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/tempdir.h"

namespace quorvex::enrol {
namespace {

namespace fs = std::filesystem;

class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = (dir_ / "node.json").string(); }

  void write(const std::string& content) { std::ofstream(path_, std::ios::binary) << content; }

  testsupport::TempDir tmp_;
  fs::path dir_{tmp_.path()};
  std::string path_;
};

TEST_F(IdentityTest, NoFileIsNotPresentAndNoError) {
  auto r = LoadIdentity(path_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->present);
  EXPECT_EQ(r->identity, Identity{});
}

TEST_F(IdentityTest, ValidFilesArePresent) {
  struct Case {
    const char* content;
    Identity want;
  };
  const Case cases[] = {
      {R"({"node_id":"n-1","secret":"s-1","fingerprint":"fp","enrolled_at":"2024-05-01T10:00:00Z"})",
       {"n-1", "s-1", "fp", "2024-05-01T10:00:00Z"}},
      {R"({"secret":"s","node_id":"n"})", {"n", "s", "", ""}},  // the other two are optional
      {R"({"node_id":"n","secret":"s","fingerprint":null,"future":[1]})", {"n", "s", "", ""}},
      {"\n  {\"node_id\": \"n\", \"secret\": \"s\"}\n", {"n", "s", "", ""}},
  };
  for (const auto& c : cases) {
    write(c.content);
    auto r = LoadIdentity(path_);
    ASSERT_TRUE(r) << c.content << ": " << r.error().message();
    EXPECT_TRUE(r->present);
    EXPECT_EQ(r->identity, c.want) << c.content;
  }
}

TEST_F(IdentityTest, InvalidFilesFailWithTheirStep) {
  struct Case {
    const char* content;
    std::string wantPrefix;
  };
  const std::string missing = "enrol: identity " + path_ + " is missing node_id/secret";
  const std::string parse = "enrol: parse identity " + path_ + ": json: ";
  const Case cases[] = {
      {"{}", missing},
      {"null", missing},
      {R"({"node_id":"n","secret":""})", missing},
      {R"({"node_id":"","secret":"s"})", missing},
      {R"({"node_id":"n"})", missing},
      {"", parse},
      {"{\"node_id\":\"n\",\"secret\":\"s\"", parse},
      {R"({"node_id":"n","secret":"s"} extra)", parse},
      {R"({"node_id":7,"secret":"s"})", parse},
      {R"(["n","s"])", parse},
  };
  for (const auto& c : cases) {
    write(c.content);
    auto r = LoadIdentity(path_);
    ASSERT_FALSE(r) << c.content;
    EXPECT_EQ(r.error().message().rfind(c.wantPrefix, 0), 0u)
        << c.content << ": " << r.error().message();
    if (c.wantPrefix == missing) {
      EXPECT_EQ(r.error().message(), missing);
    }
  }
}

TEST_F(IdentityTest, UnreadableFileIsAReadError) {
  fs::create_directory(path_);  // exists, but cannot be read as a file
  auto r = LoadIdentity(path_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "enrol: read identity " + path_ + ": read " + path_ + ": is a directory");
  // A missing parent directory is simply "no file".
  auto none = LoadIdentity((dir_ / "absent" / "node.json").string());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->present);
}

TEST_F(IdentityTest, WrittenFormReadsBackFieldForField) {
  Identity id{"node-\"7\"", "sec\\ret\n", "fp-é", "2024-05-01T10:00:00Z"};
  std::string json = ToJSON(id);
  EXPECT_EQ(json, R"({"node_id":"node-\"7\"","secret":"sec\\ret\n","fingerprint":"fp-é",)"
                  R"("enrolled_at":"2024-05-01T10:00:00Z"})");
  write(json);
  auto r = LoadIdentity(path_);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->present);
  EXPECT_EQ(r->identity, id);
  EXPECT_EQ(ToJSON(Identity{}), R"({"node_id":"","secret":"","fingerprint":"","enrolled_at":""})");
}

}  // namespace
}  // namespace quorvex::enrol
