/*
 * Fills a fixed nvenc pipeline whose second rendition has no height, so code reading renditions
 * meets both a present and an absent one.
 */
#include "ffmpeg_streams.h"

namespace quorvex::fuzz {

contract::Pipeline SamplePipeline() {
  contract::Pipeline p;
  p.id = "p1";
  p.slug = "one";
  p.resolved_backend = "nvenc";
  p.gpu_model = "NVIDIA L4";
  p.renditions = std::vector<contract::Rendition>{{.height = 720, .cap_kbps = 3000},
                                                  {.height = std::nullopt, .cap_kbps = 1500}};
  p.audio_kbps = 128;
  return p;
}

}  // namespace quorvex::fuzz
