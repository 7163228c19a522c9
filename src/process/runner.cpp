#include "process/runner.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "process/subprocess.h"

namespace quorvex::process {
namespace {

// As much of a run's output as RunBounded keeps.
constexpr std::size_t kOutputLimit = 1 << 20;
// Read per readiness report, so a tool that floods its pipe cannot starve
// the others; the rest is reported again.
constexpr int kReadsPerEvent = 4;
constexpr std::uint64_t kWakeTag = 0;

void keep(std::string& into, const char* buf, std::size_t n) {
  if (into.size() < kOutputLimit) into.append(buf, std::min(n, kOutputLimit - into.size()));
}

}  // namespace

struct Runner::Loop {
  struct Request {
    base::Context ctx;
    base::Clock::duration limit;
    std::vector<std::string> argv;
    Done done;
  };
  struct Run {
    Run() = default;
    Run(Run&& o) noexcept
        : proc(std::move(o.proc)),
          cancel(std::move(o.cancel)),
          onEnd(std::move(o.onEnd)),
          out(o.out),
          pidfd(std::exchange(o.pidfd, -1)),
          output(std::move(o.output)),
          eof(o.eof),
          exited(o.exited),
          ended(o.ended),
          done(std::move(o.done)) {}
    Run& operator=(Run&&) = delete;
    // Whether finished or dropped at the runner's end: the pidfd is ours.
    ~Run() {
      if (pidfd >= 0) ::close(pidfd);
    }
    std::unique_ptr<process::Subprocess> proc;
    base::CancelFunc cancel;
    base::AfterFuncHandle onEnd;
    int out = -1;    // owned by proc
    int pidfd = -1;  // owned here
    std::string output;
    bool eof = false;     // out is closed
    bool exited = false;  // pidfd reported the exit
    bool ended = false;   // the run's context ended: the group is killed
    Done done;
  };

  int epfd = -1;
  int wakefd = -1;
  std::atomic<std::size_t> running{0};

  // Handed over from other threads, context callbacks included.
  std::mutex mu;
  std::vector<Request> starts;
  std::vector<std::uint64_t> ended;
  bool stop = false;

  // The loop thread's own.
  std::unordered_map<std::uint64_t, Run> runs;
  std::uint64_t nextID = 1;

  ~Loop() {
    if (epfd >= 0) ::close(epfd);
    if (wakefd >= 0) ::close(wakefd);
  }

  void wake() {
    std::uint64_t one = 1;
    // A full counter already means "wake up"; nothing else can fail here.
    (void)!::write(wakefd, &one, sizeof one);
  }

  void post(std::uint64_t id) {
    {
      std::lock_guard lk(mu);
      ended.push_back(id);
    }
    wake();
  }

  bool watch(int fd, std::uint64_t data) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = data;
    return ::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) == 0;
  }
  void unwatch(int fd) { (void)::epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr); }

  static void fail(Request& r, base::Error err) { r.done(Outcome{"", std::move(err), false}); }

  void start(Request r, const std::weak_ptr<Loop>& self) {
    if (r.argv.empty()) {
      running--;
      return fail(r, base::Error("process: empty command"));
    }
    auto [child, cancel] = base::WithTimeout(r.ctx, r.limit);
    process::SpawnOptions opts;
    opts.argv = std::move(r.argv);
    opts.stderrToStdout = true;
    opts.ownGroup = true;
    std::string prog = opts.argv[0];
    auto proc = process::Subprocess::Start(child, std::move(opts));
    if (!proc) {
      // Cut short by the end of its context, as a run that had started.
      const bool cut = child.Done();
      cancel();
      running--;
      return r.done(Outcome{"", proc.error(), cut});
    }
    // Through syscall: this glibc's header declares it without C linkage.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, (*proc)->Pid(), 0));
    if (pidfd < 0) {
      int e = errno;
      cancel();
      (*proc)->Kill();
      (*proc)->Wait();
      running--;
      return fail(r, base::Errorf("start {}: pidfd: {}", prog, std::strerror(e)));
    }
    std::uint64_t id = nextID++;
    Run& run = runs[id];
    run.proc = std::move(*proc);
    run.cancel = std::move(cancel);
    run.out = run.proc->StdoutFd();
    run.pidfd = pidfd;
    run.done = std::move(r.done);
    ::fcntl(run.out, F_SETFL, ::fcntl(run.out, F_GETFL) | O_NONBLOCK);
    // Unwatched, the run would never be told it ended, not even at its limit.
    if (!watch(run.out, id << 1) || !watch(run.pidfd, id << 1 | 1)) {
      int e = errno;
      Run dead = std::move(run);
      runs.erase(id);
      unwatch(dead.out);
      unwatch(dead.pidfd);
      dead.cancel();
      dead.proc.reset();  // killed and reaped
      running--;
      dead.done(Outcome{"", base::Errorf("start {}: epoll: {}", prog, std::strerror(e)), false});
      return;
    }
    // May run at once, here, when the limit has already passed.
    run.onEnd = child.AfterFunc([self, id] {
      if (auto l = self.lock()) l->post(id);
    });
  }

  // Reads what the pipe holds now; marks end of file.
  void read(Run& r, int rounds) {
    char buf[16384];
    for (int i = 0; i < rounds && !r.eof; ++i) {
      ssize_t n = ::read(r.out, buf, sizeof buf);
      if (n > 0) {
        keep(r.output, buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      r.eof = true;  // end of file, or an error no later read mends
      unwatch(r.out);
      r.proc->CloseStdout();
      r.out = -1;
    }
  }

  void finish(std::uint64_t id) {
    auto it = runs.find(id);
    Run r = std::move(it->second);
    runs.erase(it);
    // A grandchild may hold the pipe open after the child is gone: take
    // what is there and stop.
    if (!r.eof) read(r, static_cast<int>(kOutputLimit / 16384) + 1);
    if (r.out >= 0) unwatch(r.out);
    unwatch(r.pidfd);
    // What the tool left running in its group goes with it. The leader, a
    // zombie until the reap below, still holds the group id.
    r.proc->Kill();
    process::ExitStatus st = r.proc->Wait();  // it has exited: no wait
    r.onEnd.Stop();
    r.cancel();
    r.proc.reset();
    Outcome o{std::move(r.output), st.Err()};
    running--;
    r.done(std::move(o));
  }

  // Finishes the run once its child has exited and either its output is
  // complete or its time is up.
  void settle(std::uint64_t id, Run& r) {
    if (r.exited && (r.eof || r.ended)) finish(id);
  }

  void event(std::uint64_t data) {
    std::uint64_t id = data >> 1;
    auto it = runs.find(id);
    if (it == runs.end()) return;  // finished by an earlier event of this round
    Run& r = it->second;
    if (data & 1) {
      r.exited = true;
      unwatch(r.pidfd);
    } else {
      read(r, kReadsPerEvent);
    }
    settle(id, r);
  }

  void endRun(std::uint64_t id) {
    auto it = runs.find(id);
    if (it == runs.end()) return;
    Run& r = it->second;
    r.ended = true;
    r.proc->Kill();  // the context's own kill may not have run yet
    settle(id, r);
  }

  // Takes what other threads handed over; false once the runner stops.
  bool takeRequests(const std::weak_ptr<Loop>& self) {
    std::uint64_t n;
    (void)!::read(wakefd, &n, sizeof n);
    std::vector<Request> newStarts;
    std::vector<std::uint64_t> newEnds;
    {
      std::lock_guard lk(mu);
      if (stop) return false;
      newStarts.swap(starts);
      newEnds.swap(ended);
    }
    for (auto& r : newStarts) start(std::move(r), self);
    for (auto id : newEnds) endRun(id);
    return true;
  }

  void serve(const std::weak_ptr<Loop>& self) {
    epoll_event evs[64];
    for (;;) {
      int n = ::epoll_wait(epfd, evs, 64, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;  // a broken epoll descriptor; the destructor still reaps
      }
      bool more = true;
      for (int i = 0; i < n; ++i) {
        if (evs[i].data.u64 == kWakeTag) {
          more = takeRequests(self) && more;
        } else {
          event(evs[i].data.u64);
        }
      }
      if (!more) break;
    }
    // Kills and reaps what still runs; no done is called.
    runs.clear();
  }
};

base::Result<std::unique_ptr<Runner>> Runner::New() {
  auto loop = std::make_shared<Loop>();
  loop->epfd = ::epoll_create1(EPOLL_CLOEXEC);
  if (loop->epfd < 0) return base::Failf("process: epoll: {}", std::strerror(errno));
  loop->wakefd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (loop->wakefd < 0) return base::Failf("process: eventfd: {}", std::strerror(errno));
  loop->watch(loop->wakefd, kWakeTag);
  return std::unique_ptr<Runner>(new Runner(std::move(loop)));
}

Runner::Runner(std::shared_ptr<Loop> loop)
    : loop_(std::move(loop)),
      thread_([l = loop_, self = std::weak_ptr<Loop>(loop_)] { l->serve(self); }) {}

Runner::~Runner() {
  {
    std::lock_guard lk(loop_->mu);
    loop_->stop = true;
  }
  loop_->wake();
  thread_.join();
}

void Runner::Start(const base::Context& ctx, base::Clock::duration limit,
                   std::vector<std::string> argv, Done done) {
  loop_->running++;
  bool first;
  {
    std::lock_guard lk(loop_->mu);
    first = loop_->starts.empty();
    loop_->starts.push_back({ctx, limit, std::move(argv), std::move(done)});
  }
  if (first) loop_->wake();
}

StartFunc Runner::Func() {
  return
      [this](const base::Context& ctx, base::Clock::duration limit, std::vector<std::string> argv,
             Done done) { Start(ctx, limit, std::move(argv), std::move(done)); };
}

std::size_t Runner::Running() const { return loop_->running.load(); }

}  // namespace quorvex::process
