#include "contract/desired.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>

#include "fixture.h"

namespace quorvex::contract {
namespace {

using testing::Fixture;

TEST(DesiredTest, ReadsEveryField) {
  auto d = ParseDesired(Fixture("desired_two_channels.json"));
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->node_id, "node-7f3a");
  ASSERT_TRUE(d->settings);
  const Settings& s = *d->settings;
  EXPECT_EQ(s.agent_interval_seconds, 10);
  EXPECT_EQ(s.worker_start_ramp_ms, 1500);
  EXPECT_TRUE(s.nvenc_cuda_passthrough_ok);
  EXPECT_EQ(s.ts_monitor.audio_silence_dbfs, std::optional(-60.5));
  EXPECT_EQ(s.output_monitor.port_base, 41000);
  EXPECT_EQ(s.output_monitor.receive_timeout_ms, 2500);
  EXPECT_EQ(s.preview.video_bitrate, "600k");
  EXPECT_EQ(s.preview.segment_seconds, 4);

  ASSERT_TRUE(d->pipelines);
  ASSERT_EQ(d->pipelines->size(), 2u);  // the same slug twice: both kept, in order
  const Pipeline& p = (*d->pipelines)[0];
  EXPECT_EQ(p.id, "p-1");
  EXPECT_EQ(p.generation, 12);
  EXPECT_EQ(p.resolved_backend, "nvenc");
  EXPECT_EQ(p.active_input, "backup");
  ASSERT_TRUE(p.argv);
  EXPECT_EQ(p.argv->back(), "udp://127.0.0.1:6000");
  ASSERT_TRUE(p.slate.argv);
  EXPECT_EQ(p.slate.argv->size(), 4u);
  EXPECT_EQ(p.thresholds.stop_after_seconds, 600);
  ASSERT_TRUE(p.assets);
  EXPECT_EQ((*p.assets)[0], (Asset{"ab12", "ts", "https://cp.example/assets/ab12"}));
  ASSERT_TRUE(p.renditions);
  EXPECT_EQ((*p.renditions)[1].height, std::nullopt);
  EXPECT_EQ((*p.renditions)[1].cap_kbps, 800);
  EXPECT_EQ(p.input.passphrase, "s3cr\"et");
  EXPECT_EQ(p.gpu_index, 1);

  const Pipeline& q = (*d->pipelines)[1];
  EXPECT_EQ(q.slug, "news");
  EXPECT_EQ(q.command, "STOP");
  EXPECT_FALSE(q.argv.has_value());
  EXPECT_FALSE(q.assets.has_value());
  ASSERT_TRUE(q.renditions.has_value());
  EXPECT_TRUE(q.renditions->empty());
  EXPECT_EQ(q.input.kind, "srt");
  EXPECT_FALSE(q.slate.argv.has_value());
}

TEST(DesiredTest, WritesKeysInOrderWithNullsAndOmissions) {
  auto d = ParseDesired(Fixture("desired_two_channels.json"));
  ASSERT_TRUE(d) << d.error().message();
  const std::string want =
      R"({"node_id":"node-7f3a","settings":{"agent_interval_seconds":10,"health_interval_seconds":0,)"
      R"("desired_repull_interval_seconds":30,"worker_start_concurrency":2,"worker_start_ramp_ms":1500,)"
      R"("slate_after_jitter_ms":0,"output_start_grace_seconds":20,"nvenc_cuda_passthrough_ok":true,)"
      R"("ts_monitor":{"enabled":true,"interval_seconds":5,"window_seconds":2,"audio_silence_dbfs":-60.5},)"
      R"("output_monitor":{"enabled":false,"interval_seconds":10,"window_seconds":3,"port_base":41000,)"
      R"("port_range":100,"receive_timeout_ms":2500},"preview":{"enabled":true,"ttl_seconds":90,)"
      R"("max_concurrent":2,"video_size":"","video_bitrate":"600k","segment_seconds":4}},)"
      R"("pipelines":[{"id":"p-1","slug":"news","channel_id":"ch-1","generation":12,"command":"run",)"
      R"("output_mode":"udp","resolved_backend":"nvenc","active_input":"backup",)"
      R"("argv":["ffmpeg","-i","udp://239.1.1.1:5000","-f","mpegts","udp://127.0.0.1:6000"],)"
      R"("slate":{"copy_all_file":"slate.ts","argv":["ffmpeg","-re","-i","/var/cache/quorvex/assets/ab.ts"]},)"
      R"("thresholds":{"slate_after_seconds":4,"stop_after_seconds":600},)"
      R"("assets":[{"sha":"ab12","ext":"ts","url":"https://cp.example/assets/ab12"}],)"
      R"("renditions":[{"height":1080,"cap_kbps":6000},{"height":null,"cap_kbps":800}],"audio_kbps":128,)"
      R"("input":{"kind":"udp_ts","url":"udp://239.1.1.1:5000","multicast_iface":"eth1","passphrase":"s3cr\"et"},)"
      R"("gpu_model":"NVIDIA L4","gpu_index":1},)"
      R"({"id":"p-2","slug":"news","channel_id":"","generation":0,"command":"STOP","output_mode":"",)"
      R"("resolved_backend":"","active_input":"","argv":null,"slate":{"copy_all_file":"","argv":null},)"
      R"("thresholds":{"slate_after_seconds":0,"stop_after_seconds":0},"assets":null,"renditions":[],)"
      R"("audio_kbps":0,"input":{"kind":"srt","url":"srt://10.0.0.1:9000","multicast_iface":"","passphrase":""}}]})";
  std::string got = ToJSON(*d);
  EXPECT_EQ(got, want);
  // What is written reads back to the same record.
  auto back = ParseDesired(got);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, *d);
}

TEST(DesiredTest, AbsentSettingsAndNullPipelines) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {R"({"node_id":"n"})", R"({"node_id":"n","pipelines":null})"},
      {R"({"node_id":"n","settings":null,"pipelines":null})",
       R"({"node_id":"n","pipelines":null})"},
      {R"({"pipelines":[]})", R"({"node_id":"","pipelines":[]})"},
      {R"(null)", R"({"node_id":"","pipelines":null})"},
      {R"({"settings":{}})",
       R"({"node_id":"","settings":{"agent_interval_seconds":0,"health_interval_seconds":0,)"
       R"("desired_repull_interval_seconds":0,"worker_start_concurrency":0,"worker_start_ramp_ms":0,)"
       R"("slate_after_jitter_ms":0,"output_start_grace_seconds":0,"nvenc_cuda_passthrough_ok":false,)"
       R"("ts_monitor":{"enabled":false,"interval_seconds":0,"window_seconds":0},)"
       R"("output_monitor":{"enabled":false,"interval_seconds":0,"window_seconds":0,"port_base":0,)"
       R"("port_range":0,"receive_timeout_ms":0},"preview":{"enabled":false,"ttl_seconds":0,)"
       R"("max_concurrent":0,"video_size":"","video_bitrate":"","segment_seconds":0}},"pipelines":null})"},
  };
  for (const auto& c : cases) {
    auto d = ParseDesired(c.in);
    ASSERT_TRUE(d) << c.in << ": " << d.error().message();
    EXPECT_EQ(ToJSON(*d), c.out) << c.in;
  }
  auto d = ParseDesired(R"({"node_id":"n"})");
  EXPECT_FALSE(d->settings.has_value());
  EXPECT_FALSE(d->pipelines.has_value());
}

// The cache keeps the silence threshold as the control plane sent it: left
// out stays left out (and so means the default again at a boot from cache),
// an explicit 0 or null is kept apart from it.
TEST(DesiredTest, SilenceThresholdKeepsItsAbsence) {
  struct Case {
    const char* ts;
    std::optional<double> read;
    const char* written;
  };
  const Case cases[] = {
      {R"({"enabled":true})", std::nullopt,
       R"({"enabled":true,"interval_seconds":0,"window_seconds":0})"},
      {R"({"enabled":true,"audio_silence_dbfs":null})", std::nullopt,
       R"({"enabled":true,"interval_seconds":0,"window_seconds":0})"},
      {R"({"enabled":true,"audio_silence_dbfs":0})", 0.0,
       R"({"enabled":true,"interval_seconds":0,"window_seconds":0,"audio_silence_dbfs":0})"},
      {R"({"enabled":true,"audio_silence_dbfs":-42.5})", -42.5,
       R"({"enabled":true,"interval_seconds":0,"window_seconds":0,"audio_silence_dbfs":-42.5})"},
  };
  for (const auto& c : cases) {
    auto d = ParseDesired(fmt::format(R"({{"settings":{{"ts_monitor":{}}}}})", c.ts));
    ASSERT_TRUE(d) << c.ts << ": " << d.error().message();
    EXPECT_EQ(d->settings->ts_monitor.audio_silence_dbfs, c.read) << c.ts;
    std::string json = ToJSON(*d);
    EXPECT_NE(json.find(fmt::format(R"("ts_monitor":{})", c.written)), std::string::npos) << json;
    auto again = ParseDesired(json);
    ASSERT_TRUE(again);
    EXPECT_EQ(ToJSON(*again), json) << c.ts;
  }
}

TEST(DesiredTest, WrongTypeAnywhereFailsTheWholeDocument) {
  const char* cases[] = {
      R"({"node_id":5})",
      R"({"pipelines":{}})",
      R"({"pipelines":[5]})",
      R"({"pipelines":[{"generation":"12"}]})",
      R"({"pipelines":[{"generation":1.5}]})",
      R"({"pipelines":[{"argv":"ffmpeg -i x"}]})",
      R"({"pipelines":[{"argv":["ffmpeg",1]}]})",
      R"({"pipelines":[{"slate":{"argv":"x"}}]})",
      R"({"pipelines":[{"slate":[]}]})",
      R"({"pipelines":[{"thresholds":{"slate_after_seconds":"5"}}]})",
      R"({"pipelines":[{"renditions":[{"height":1080.5}]}]})",
      R"({"pipelines":[{"assets":[{"sha":1}]}]})",
      R"({"pipelines":[{"input":{"kind":true}}]})",
      R"({"pipelines":[{"gpu_index":"1"}]})",
      R"({"settings":[]})",
      R"({"settings":{"ts_monitor":{"enabled":"yes"}}})",
      R"({"settings":{"ts_monitor":{"audio_silence_dbfs":"-50"}}})",
      R"({"settings":{"output_monitor":{"port_base":4e4}}})",
      R"({"settings":{"preview":{"video_size":640}}})",
      R"({"settings":{"nvenc_cuda_passthrough_ok":1}})",
      R"([])",
      R"({"node_id":"n"} {"node_id":"m"})",
  };
  for (const char* c : cases) {
    EXPECT_FALSE(ParseDesired(c)) << c;
  }
  auto err = ParseDesired(R"({"pipelines":[{"generation":"12"}]})");
  EXPECT_EQ(err.error().message(),
            "json: cannot unmarshal string into Pipeline.generation of type int64");
}

TEST(DesiredTest, ParseFirstReadsOnlyTheFirstValue) {
  auto d = ParseDesiredFirst(R"({"node_id":"n","pipelines":[]}
trailing bytes the reader never looks at {{{)");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->node_id, "n");
  EXPECT_FALSE(ParseDesired(R"({"node_id":"n"} x)"));
  EXPECT_FALSE(ParseDesiredFirst(R"({"node_id":"n")"));
  EXPECT_FALSE(ParseDesiredFirst(R"({"node_id":7} ok)"));
}

TEST(DesiredTest, GpuFieldsOmittedOnlyWhenEmpty) {
  Pipeline p;
  p.id = "x";
  EXPECT_EQ(ToJSON(p).find("gpu_"), std::string::npos);
  p.gpu_index = 2;
  EXPECT_NE(
      ToJSON(p).find(
          R"("audio_kbps":0,"input":{"kind":"","url":"","multicast_iface":"","passphrase":""},"gpu_index":2})"),
      std::string::npos)
      << ToJSON(p);
  p.gpu_index = 0;
  p.gpu_model = "Arc A380";
  std::string j = ToJSON(p);
  EXPECT_TRUE(j.ends_with(R"("gpu_model":"Arc A380"})")) << j;
}

}  // namespace
}  // namespace quorvex::contract
