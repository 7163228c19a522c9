#include "sysd/systemctl.h"

#include <utility>

#include "process/subprocess.h"

namespace quorvex::sysd {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;

namespace {

// A listing larger than this is not a unit list; keeping a cut-off part
// would make running channels look stopped.
constexpr std::size_t kListLimit = 16 << 20;
// Enough for systemctl's reasons ("Failed to connect to bus: ..."); a log
// line is no place for more.
constexpr std::size_t kReasonLimit = 512;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

Error invalidSlug(std::string_view slug, std::string_view why) {
  return Error(fmt::format("invalid slug {:?}: {}", slug, why));
}

// Standard error on one line: non-blank lines trimmed and joined with "; ",
// other control characters as '?', cut at a character boundary.
std::string oneLine(std::string_view text) {
  std::string line;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view part = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    while (!part.empty() && isSpace(part.front())) part.remove_prefix(1);
    while (!part.empty() && isSpace(part.back())) part.remove_suffix(1);
    if (part.empty()) continue;
    if (!line.empty()) line += "; ";
    for (char ch : part) {
      auto c = static_cast<unsigned char>(ch);
      line += c < 0x20 || c == 0x7f ? '?' : ch;
    }
  }
  if (line.size() > kReasonLimit) {
    std::size_t cut = kReasonLimit;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xc0) == 0x80) --cut;
    line.resize(cut);
    line += "...";
  }
  return line;
}

// sudo systemctl <verb> <unit>; its output is discarded, its exit status is
// the result.
Status change(const Context& ctx, std::string_view verb, std::string_view slug) {
  if (auto ok = ValidateSlug(slug); !ok) return ok;
  if (ctx.Done()) return Fail(ctx.Err());
  process::SpawnOptions opts;
  // -n: a missing rule fails at once instead of waiting for a password.
  opts.argv = {"sudo", "-n", "systemctl", std::string(verb), UnitName(slug)};
  opts.discardStdout = true;
  opts.discardStderr = true;
  auto p = process::Subprocess::Start(ctx, std::move(opts));
  if (!p) return Fail(p.error());
  if (Error err = (*p)->Wait().Err(); !err.ok()) return Fail(std::move(err));
  return {};
}

}  // namespace

std::string UnitName(std::string_view slug) {
  return fmt::format("{}{}.service", kUnitPrefix, slug);
}

Status ValidateSlug(std::string_view slug) {
  if (slug.empty()) return Fail(invalidSlug(slug, "empty"));
  if (slug.front() == '-') return Fail(invalidSlug(slug, "starts with '-'"));
  for (char ch : slug) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '/') return Fail(invalidSlug(slug, "contains '/'"));
    if (c == '*' || c == '?' || c == '[')
      return Fail(invalidSlug(slug, "contains a glob character"));
    if (c == ' ' || c < 0x20 || c == 0x7f) {
      return Fail(invalidSlug(slug, "contains white space or a control character"));
    }
    // The sudo rule admits only these; a unit it refuses could never start.
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && c != '_' && c != '.' && c != '-') {
      return Fail(invalidSlug(
          slug, fmt::format("contains {:?}, not a letter, digit, '_', '.' or '-'", ch)));
    }
  }
  return {};
}

std::vector<std::string> ParseActiveSlugs(std::string_view output) {
  std::vector<std::string> slugs;
  while (!output.empty()) {
    std::size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);

    std::size_t b = 0;
    while (b < line.size() && isSpace(line[b])) ++b;
    std::size_t e = b;
    while (e < line.size() && !isSpace(line[e])) ++e;
    std::string_view unit = line.substr(b, e - b);
    if (unit.empty() || !unit.starts_with(kUnitPrefix)) continue;
    unit.remove_prefix(kUnitPrefix.size());
    if (unit.ends_with(".service")) unit.remove_suffix(std::string_view(".service").size());
    if (unit.empty()) continue;
    slugs.emplace_back(unit);
  }
  return slugs;
}

Result<std::vector<std::string>> Exec::ActiveSlugs(const Context& ctx) {
  if (ctx.Done()) return Fail(ctx.Err());
  process::SpawnOptions opts;
  opts.argv = {"systemctl",   "list-units", "quorvex-ffmpeg@*", "--state=active",
               "--no-legend", "--plain",    "--no-pager"};
  auto out = process::Capture(ctx, std::move(opts), kListLimit);
  if (!out) return Fail(out.error());
  if (Error err = out->status.Err(); !err.ok()) {
    std::string why = oneLine(out->err);
    if (why.empty()) return Fail(std::move(err));
    return Fail(Error::Wrap(fmt::format("{}: {}", err.message(), why), err));
  }
  if (out->truncated) {
    return Fail(Error(fmt::format("systemctl list-units: output over {} bytes", kListLimit)));
  }
  return ParseActiveSlugs(out->out);
}

Status Exec::ResetFailed(const Context& ctx, std::string_view slug) {
  return change(ctx, "reset-failed", slug);
}
Status Exec::Restart(const Context& ctx, std::string_view slug) {
  return change(ctx, "restart", slug);
}
Status Exec::Start(const Context& ctx, std::string_view slug) { return change(ctx, "start", slug); }
Status Exec::Stop(const Context& ctx, std::string_view slug) { return change(ctx, "stop", slug); }

}  // namespace quorvex::sysd
