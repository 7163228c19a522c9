#pragma once
// One ffmpeg child of a channel worker. Its standard output (progress
// key=value reports) and standard error (the log) are read by two threads
// into state the worker samples at any moment; its end becomes an error
// value carrying the exit code and the log tail.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ffmpeg/buffers.h"
#include "process/subprocess.h"
#include "telemetry/stderr.h"

namespace quorvex::ffmpeg {

// Detail of the error Wait returns when the child ended badly; the error's
// text is "ffmpeg exited with code <Code>". Read it with err.As<ExitError>().
struct ExitError {
  int Code = 0;        // exit status 1..255, or -1 for a signal / no status
  std::string Stderr;  // the whole stderr tail at the end

  std::string Error() const;
  base::Error ToError() const;
};

struct Options {
  // After the child has exited, how long the readers may still wait for the
  // end of its streams. Only a grandchild holding the pipes open makes them
  // wait at all; past this, what is buffered is read and the rest dropped.
  std::chrono::milliseconds drainGrace{2000};
};

class Process {
 public:
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Kills and reaps a child never waited for and stops the readers.
  ~Process();

  // Blocks until the child has exited and both streams are drained. Ok for
  // exit status 0; an ExitError otherwise. Later calls return the same.
  base::Status Wait();

  int Pid() const;
  std::string Progress() const;
  std::int64_t DecodeErrors() const;
  // The first input video stream description seen, or nullopt.
  std::optional<telemetry::InputSpec> InputSpec() const;
  std::string StderrTail() const;

 private:
  friend base::Result<std::unique_ptr<Process>> Start(const base::Context&,
                                                      std::vector<std::string>, long, Options);
  Process(std::unique_ptr<process::Subprocess> child, long tailCapacity, Options opts);

  // Reads both pipes until each has ended, or until told to stop.
  void read();
  void onProgress(std::string_view line);
  void onStderr(std::string_view line);

  std::unique_ptr<process::Subprocess> child_;
  Options opts_;
  int stopFd_ = -1;  // eventfd; readable once the reader must stop waiting

  mutable std::mutex mu_;  // guards prog_, errs_, spec_
  std::string prog_;
  std::int64_t errs_ = 0;
  std::optional<telemetry::InputSpec> spec_;
  bool specSeen_ = false;  // reader-thread copy of spec_.has_value()
  ringBuffer ring_;

  std::mutex doneMu_;  // guards readDone_
  std::condition_variable doneCv_;
  bool readDone_ = false;

  std::mutex waitMu_;  // one Wait at a time; guards waited_, result_
  bool waited_ = false;
  base::Status result_;

  // One thread for both pipes: ffmpeg writes its progress and its stats in
  // the same instant, and one wake-up then serves both.
  std::thread reader_;
};

// Runs argv (argv[0] looked up on PATH when it has no '/') with standard
// input from /dev/null and both output streams piped; the child is killed
// with SIGKILL when ctx ends. tailCapacity <= 0 means 64 KiB. A failure to
// start is returned unchanged.
base::Result<std::unique_ptr<Process>> Start(const base::Context& ctx,
                                             std::vector<std::string> argv, long tailCapacity,
                                             Options opts = {});

}  // namespace quorvex::ffmpeg
