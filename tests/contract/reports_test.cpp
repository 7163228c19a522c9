#include "contract/reports.h"

#include <gtest/gtest.h>

namespace quorvex::contract {
namespace {

GPU consumerGPU() {
  return {.index = 0,
          .model = "NVIDIA GeForce RTX 3060",
          .util_pct = 41,
          .enc_pct = 12,
          .dec_pct = 3,
          .mem_used_mb = 1024,
          .mem_total_mb = 12288,
          .mem_used_pct = 8};
}

Health hostSample() {
  return {.load1 = 2.0,
          .load5 = 0.75,
          .load15 = 1.25,
          .cpu_count = 8,
          .load_per_cpu = 0.25,
          .mem_used_pct = 37,
          .gpus = {consumerGPU()},
          .ts = 1700000000};
}

HealthReport report(std::optional<Health> node, std::vector<Telemetry> streams,
                    std::string version = "") {
  HealthReport r;
  r.node_id = "n1";
  r.image_version = std::move(version);
  r.node = std::move(node);
  r.streams = std::move(streams);
  return r;
}

TEST(HealthReportJSON, Forms) {
  Telemetry t;
  t.pipeline_id = "p1";
  t.state = "running";
  const std::string tJSON = ToJSON(t);

  Health unreadable;  // load file and memory figures could not be read, no GPU
  unreadable.cpu_count = 1;
  unreadable.ts = 5;

  GPU placeholders;  // the tool printed "[N/A]" for the percentages; total memory 0
  placeholders.index = 1;
  placeholders.model = "Tesla T4";
  placeholders.mem_used_mb = 0;
  placeholders.mem_total_mb = 0;
  Health withPlaceholders;
  withPlaceholders.cpu_count = 2;
  withPlaceholders.gpus = {placeholders};
  withPlaceholders.ts = 9;

  Health floats;
  floats.load1 = 0.1;
  floats.load5 = 10;
  floats.load15 = 0.07;
  floats.load_per_cpu = 1.5;

  struct Case {
    const char* name;
    HealthReport in;
    std::string want;
  } cases[] = {
      {"full sample, whole load written without fraction", report(hostSample(), {t}, "1.4.2"),
       R"({"node_id":"n1","image_version":"1.4.2","node":{"load1":2,"load5":0.75,"load15":1.25,)"
       R"("cpu_count":8,"load_per_cpu":0.25,"mem_used_pct":37,"gpus":[{"index":0,)"
       R"("model":"NVIDIA GeForce RTX 3060","util_pct":41,"enc_pct":12,"dec_pct":3,)"
       R"("mem_used_mb":1024,"mem_total_mb":12288,"mem_used_pct":8}],"ts":1700000000},)"
       R"("streams":[)" +
           tJSON + "]}"},
      {"empty version left out, no streams is null, absent node is null", report({}, {}),
       R"({"node_id":"n1","node":null,"streams":null})"},
      {"unreadable load and memory: nulls, cpu_count kept, gpus []", report(unreadable, {}),
       R"({"node_id":"n1","node":{"load1":null,"load5":null,"load15":null,"cpu_count":1,)"
       R"("load_per_cpu":null,"mem_used_pct":null,"gpus":[],"ts":5},"streams":null})"},
      {"GPU with placeholders and zero total memory", report(withPlaceholders, {t, t}),
       R"({"node_id":"n1","node":{"load1":null,"load5":null,"load15":null,"cpu_count":2,)"
       R"("load_per_cpu":null,"mem_used_pct":null,"gpus":[{"index":1,"model":"Tesla T4",)"
       R"("util_pct":null,"enc_pct":null,"dec_pct":null,"mem_used_mb":0,"mem_total_mb":0,)"
       R"("mem_used_pct":null}],"ts":9},"streams":[)" +
           tJSON + "," + tJSON + "]}"},
      {"shortest float forms", report(floats, {}),
       R"({"node_id":"n1","node":{"load1":0.1,"load5":10,"load15":0.07,"cpu_count":1,)"
       R"("load_per_cpu":1.5,"mem_used_pct":null,"gpus":[],"ts":0},"streams":null})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToJSON(c.in), c.want) << c.name;
  }
}

Cap cap(std::string backend, std::string model, std::int64_t sessions, bool decode,
        std::vector<std::string> codecs, std::vector<std::string> features) {
  Cap c;
  c.backend = std::move(backend);
  c.gpu_model = std::move(model);
  c.encode_sessions_max = sessions;
  c.decode = decode;
  c.codecs = std::move(codecs);
  c.encoder_features = std::move(features);
  return c;
}

CapsReport capsReport(std::vector<Cap> caps, std::optional<std::vector<NetIface>> ifaces) {
  CapsReport r;
  r.node_id = "n1";
  r.caps = std::move(caps);
  r.interfaces = std::move(ifaces);
  return r;
}

TEST(CapsReportJSON, Forms) {
  Cap nvenc = cap("nvenc", "NVIDIA GeForce RTX 3060", 3, true, {"h264", "hevc"},
                  {"spatial_aq", "temporal_aq"});
  Cap nvencBare = cap("nvenc", "Tesla T4", 9999, false, {"h264"}, {});
  // Features on Quick Sync or VA-API are never reported.
  Cap qsv = cap("qsv", "Intel Quick Sync Video", 9999, true, {"h264", "hevc"}, {"stray"});
  Cap vaapi = cap("vaapi", "VAAPI device", 9999, false, {"h264"}, {});
  std::vector<NetIface> two{{"eth0", "10.0.0.5"}, {"eth1", "192.168.1.2"}};

  struct Case {
    const char* name;
    CapsReport in;
    std::string want;
  } cases[] = {
      {"no accelerator, no qualifying interface", capsReport({}, std::vector<NetIface>{}),
       R"({"node_id":"n1","caps":[],"interfaces":[]})"},
      {"interface listing failed", capsReport({}, std::nullopt),
       R"({"node_id":"n1","caps":[],"interfaces":null})"},
      {"all three backends", capsReport({nvenc, qsv, vaapi}, two),
       R"({"node_id":"n1","caps":[{"backend":"nvenc","gpu_model":"NVIDIA GeForce RTX 3060",)"
       R"("encode_sessions_max":3,"decode":true,"codecs":["h264","hevc"],)"
       R"("encoder_features":["spatial_aq","temporal_aq"]},{"backend":"qsv",)"
       R"("gpu_model":"Intel Quick Sync Video","encode_sessions_max":9999,"decode":true,)"
       R"("codecs":["h264","hevc"],"encoder_features":null},{"backend":"vaapi",)"
       R"("gpu_model":"VAAPI device","encode_sessions_max":9999,"decode":false,)"
       R"("codecs":["h264"],"encoder_features":null}],"interfaces":[{"name":"eth0",)"
       R"("ipv4":"10.0.0.5"},{"name":"eth1","ipv4":"192.168.1.2"}]})"},
      {"nvenc without features writes an empty list",
       capsReport({nvencBare}, std::vector<NetIface>{}),
       R"({"node_id":"n1","caps":[{"backend":"nvenc","gpu_model":"Tesla T4",)"
       R"("encode_sessions_max":9999,"decode":false,"codecs":["h264"],"encoder_features":[]}],)"
       R"("interfaces":[]})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToJSON(c.in), c.want) << c.name;
  }
}

TEST(ReportsJSON, TextIsEscaped) {
  CapsReport r = capsReport({}, std::vector<NetIface>{{"br\n0", "1.2.3.4"}});
  r.node_id = "n\"1\\";
  EXPECT_EQ(ToJSON(r),
            R"({"node_id":"n\"1\\","caps":[],"interfaces":[{"name":"br\n0","ipv4":"1.2.3.4"}]})");
}

}  // namespace
}  // namespace quorvex::contract
