/*
 * Builds the ffmpeg command that turns a channel's input into a live HLS playlist. BuildFfmpegArgs
 * fills a fixed argument list from the session's settings and takes its input URL from
 * PreviewInputURL, which adds the passphrase and local address as query parameters.
 */
#include "preview/args.h"

#include <filesystem>

#include "netif/netif.h"

namespace quorvex::preview {

std::string PreviewInputURL(std::string_view kind, std::string_view url,
                            std::string_view multicastIface, std::string_view passphrase,
                            std::string_view localAddr, const IPv4Lookup& ipv4For) {
  std::vector<std::string> params;
  if (!passphrase.empty()) params.push_back("passphrase=" + std::string(passphrase));
  if (kind == "udp_ts" && url.starts_with("udp://")) {
    // The interface's own address wins. When no interface is named, no lookup is set or the lookup
    // finds nothing, localAddr stays, and if that is empty too no parameter is added.
    std::string addr(localAddr);
    if (!multicastIface.empty() && ipv4For) {
      std::string ip = ipv4For(multicastIface);
      if (!ip.empty()) addr = std::move(ip);
    }
    if (!addr.empty()) params.push_back("localaddr=" + addr);
  }
  return netif::AppendParams(url, params);
}

std::vector<std::string> BuildFfmpegArgs(std::string_view kind, std::string_view url,
                                         std::string_view multicastIface,
                                         std::string_view passphrase, std::int64_t ttlSeconds,
                                         const ArgOptions& o) {
  namespace fs = std::filesystem;
  // Order matters: ffmpeg applies options to the next file named, so everything after the input,
  // -t included, shapes the output. The playlist lists 4 segments, so 2 s segments give a window
  // of about 8 s.
  return {o.FfmpegBin,
          "-nostdin",
          "-y",
          "-i",
          PreviewInputURL(kind, url, multicastIface, passphrase, o.LocalAddr, o.IPv4For),
          "-t",
          std::to_string(ttlSeconds),
          "-c:v",
          "libx264",
          "-preset",
          "ultrafast",
          "-tune",
          "zerolatency",
          "-s",
          o.VideoSize,
          "-b:v",
          o.VideoBitrate,
          "-g",
          "48",
          "-pix_fmt",
          "yuv420p",
          "-c:a",
          "aac",
          "-ar",
          "48000",
          "-ac",
          "2",
          "-f",
          "hls",
          "-hls_time",
          std::to_string(o.SegmentSeconds),
          "-hls_list_size",
          "4",
          "-hls_flags",
          "delete_segments+omit_endlist+independent_segments",
          "-hls_segment_filename",
          (fs::path(o.Dir) / "seg_%05d.ts").string(),
          (fs::path(o.Dir) / "index.m3u8").string()};
}

}  // namespace quorvex::preview
