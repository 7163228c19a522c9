// The physical floor under the input monitor's audio check: receive a
// window of a UDP transport stream and decode its audio in this process,
// every other stream discarded at the demuxer, no program started. Prints
// the CPU it took; the bench sets the external check against it.
//   bench_hd_floor URL SECONDS
#include <sys/resource.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace {

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_hd_floor URL SECONDS\n");
    return 2;
  }
  const double window = std::atof(argv[2]);
  const double start = cpuSeconds();
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "analyzeduration", std::to_string(static_cast<long>(window * 1e6)).c_str(), 0);
  AVFormatContext* in = nullptr;
  av_log_set_level(AV_LOG_QUIET);
  if (avformat_open_input(&in, argv[1], nullptr, &opts) < 0) return 1;
  av_dict_free(&opts);
  // The pictures are never decoded, not even to probe them.
  for (unsigned i = 0; i < in->nb_streams; ++i) {
    if (in->streams[i]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) {
      in->streams[i]->discard = AVDISCARD_ALL;
    }
  }
  if (avformat_find_stream_info(in, nullptr) < 0) return 1;
  const AVCodec* codec = nullptr;
  int audio = av_find_best_stream(in, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
  if (audio < 0) return 1;
  for (unsigned i = 0; i < in->nb_streams; ++i) {
    if (static_cast<int>(i) != audio) in->streams[i]->discard = AVDISCARD_ALL;
  }
  AVCodecContext* dec = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(dec, in->streams[audio]->codecpar);
  if (avcodec_open2(dec, codec, nullptr) < 0) return 1;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  double decoded = 0, sumSquares = 0, samples = 0;
  while (decoded < window && av_read_frame(in, pkt) >= 0) {
    if (pkt->stream_index == audio && avcodec_send_packet(dec, pkt) >= 0) {
      while (avcodec_receive_frame(dec, frame) >= 0) {
        decoded += static_cast<double>(frame->nb_samples) / frame->sample_rate;
        if (frame->format == AV_SAMPLE_FMT_FLTP) {
          for (int c = 0; c < frame->ch_layout.nb_channels; ++c) {
            auto* d = reinterpret_cast<const float*>(frame->extended_data[c]);
            for (int s = 0; s < frame->nb_samples; ++s) sumSquares += d[s] * d[s];
            samples += frame->nb_samples;
          }
        }
      }
    }
    av_packet_unref(pkt);
  }
  const double cpu = cpuSeconds() - start;
  const double mean = samples > 0 ? 10 * std::log10(sumSquares / samples) : -91;
  std::printf("decoded %.2f s of audio, mean %.1f dB, cpu %.3f s\n", decoded, mean, cpu);
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&dec);
  avformat_close_input(&in);
  return 0;
}
