#include "ffmpeg/process.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "ffmpeg/lines.h"

namespace quorvex::ffmpeg {
namespace {

// What a reader still takes from a pipe after being told to stop: enough
// for anything buffered in the pipe, bounded against a grandchild that
// keeps writing.
constexpr std::size_t kStopDrainLimit = 1 << 20;

}  // namespace

std::string ExitError::Error() const { return fmt::format("ffmpeg exited with code {}", Code); }

base::Error ExitError::ToError() const { return base::Error(Error()).WithDetail(*this); }

base::Result<std::unique_ptr<Process>> Start(const base::Context& ctx,
                                             std::vector<std::string> argv, long tailCapacity,
                                             Options opts) {
  process::SpawnOptions so;
  so.argv = std::move(argv);
  so.pipeStdout = true;
  so.pipeStderr = true;
  // A worker killed with SIGKILL cannot stop its ffmpeg; without systemd's
  // cgroup clean-up it would encode on, unsupervised, for ever.
  so.dieWithParent = true;
  auto child = process::Subprocess::Start(ctx, std::move(so));
  if (!child) return base::Fail(child.error());
  int stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd < 0) {
    return base::Failf("ffmpeg: eventfd: {}", std::strerror(errno));  // child killed by its dtor
  }
  std::unique_ptr<Process> p(new Process(std::move(*child), tailCapacity, opts));
  p->stopFd_ = stopFd;
  p->reader_ = std::thread([q = p.get()] { q->read(); });
  return p;
}

Process::Process(std::unique_ptr<process::Subprocess> child, long tailCapacity, Options opts)
    : child_(std::move(child)), opts_(opts), ring_(tailCapacity) {}

Process::~Process() {
  if (child_ == nullptr) return;
  child_->Kill();
  (void)Wait();
  if (stopFd_ >= 0) ::close(stopFd_);
}

void Process::read() {
  lineSplitter progress([this](std::string_view line) { onProgress(line); });
  lineSplitter errors([this](std::string_view line) { onStderr(line); });
  struct stream {
    int fd;
    lineSplitter& lines;
  } streams[2] = {{child_->StdoutFd(), progress}, {child_->StderrFd(), errors}};
  // Not zeroed: reads of a few hundred bytes touch a page of it, not 64 KiB.
  auto buf = std::make_unique_for_overwrite<char[]>(kMaxLine);
  // Reads what is there once; false at end of file or on an error.
  auto take = [&](stream& st) {
    for (;;) {
      ssize_t n = ::read(st.fd, buf.get(), kMaxLine);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return true;
      if (n <= 0) return false;
      st.lines.Feed(std::string_view(buf.get(), static_cast<std::size_t>(n)));
      return true;
    }
  };
  bool stop = false;
  while (!stop && (streams[0].fd >= 0 || streams[1].fd >= 0)) {
    pollfd fds[3] = {{streams[0].fd, POLLIN, 0}, {streams[1].fd, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents != 0) {
      stop = true;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (streams[i].fd < 0 || fds[i].revents == 0) continue;
      if (!take(streams[i])) streams[i].fd = -1;
    }
  }
  if (stop) {
    // Told to stop: take what is already buffered, without waiting.
    for (auto& st : streams) {
      std::size_t taken = 0;
      while (st.fd >= 0 && taken < kStopDrainLimit) {
        pollfd one{st.fd, POLLIN, 0};
        if (::poll(&one, 1, 0) <= 0 || (one.revents & (POLLIN | POLLHUP)) == 0) break;
        ssize_t n = ::read(st.fd, buf.get(), kMaxLine);
        if (n <= 0) break;
        st.lines.Feed(std::string_view(buf.get(), static_cast<std::size_t>(n)));
        taken += static_cast<std::size_t>(n);
      }
    }
  }
  progress.Finish();
  errors.Finish();
  std::lock_guard lk(doneMu_);
  readDone_ = true;
  doneCv_.notify_all();
}

void Process::onProgress(std::string_view line) {
  std::lock_guard lk(mu_);
  appendProgress(prog_, line);
}

void Process::onStderr(std::string_view line) {
  ring_.WriteLine(line);
  // Matching needs no lock: this thread is the only writer.
  int n = telemetry::CountDecodeErrors(line);
  std::optional<telemetry::InputSpec> spec;
  if (!specSeen_) {
    spec = telemetry::ParseInputSpec(line);
    specSeen_ = spec.has_value();
  }
  if (n == 0 && !spec) return;
  std::lock_guard lk(mu_);
  errs_ += n;
  if (spec) spec_ = std::move(spec);
}

base::Status Process::Wait() {
  std::lock_guard wl(waitMu_);
  if (waited_) return result_;
  // Reaping does not close our read ends, so the child can be reaped first;
  // that bounds the drain below even when a grandchild keeps the pipes open.
  process::ExitStatus st = child_->Wait();
  {
    std::unique_lock lk(doneMu_);
    if (!doneCv_.wait_for(lk, opts_.drainGrace, [this] { return readDone_; })) {
      std::uint64_t one = 1;
      (void)!::write(stopFd_, &one, sizeof one);
    }
  }
  if (reader_.joinable()) reader_.join();
  child_->CloseStdout();
  child_->CloseStderr();
  waited_ = true;
  if (!st.ok()) {
    result_ = base::Fail(ExitError{st.signal == 0 ? st.code : -1, ring_.String()}.ToError());
  }
  return result_;
}

int Process::Pid() const { return child_ != nullptr ? static_cast<int>(child_->Pid()) : 0; }

std::string Process::Progress() const {
  std::lock_guard lk(mu_);
  return prog_;
}

std::int64_t Process::DecodeErrors() const {
  std::lock_guard lk(mu_);
  return errs_;
}

std::optional<telemetry::InputSpec> Process::InputSpec() const {
  std::lock_guard lk(mu_);
  return spec_;
}

std::string Process::StderrTail() const { return ring_.String(); }

}  // namespace quorvex::ffmpeg
