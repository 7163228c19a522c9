#pragma once
// One whole node for a test: a work directory, the development control
// plane (with its fault file), the systemctl/sudo stand-ins and the built
// agent, restartable and killable as its unit's policy would. The
// destructor stops everything it started, channels included.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../e2e/proc.h"
#include "base/context.h"
#include "base/subprocess.h"
#include "node_env.h"
#include "standin_units.h"

namespace quorvex::testsupport {

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteAtomically(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p.string() + ".tmp") << text;
  std::filesystem::rename(p.string() + ".tmp", p);
}

// How many times needle occurs in text.
inline int CountOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A process named comm (as /proc/<pid>/stat has it, at most 15 bytes) in
// process group pgrp: its pid and command line with blanks between the
// arguments; {0, ""} when there is none.
inline std::pair<pid_t, std::string> ProcessInGroup(pid_t pgrp, std::string_view comm) {
  if (pgrp <= 0) return {0, ""};
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = ReadFile(e.path() / "stat");
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos ||
        stat.substr(open + 1, close - open - 1) != comm) {
      continue;
    }
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0, group = 0;
    rest >> state >> ppid >> group;
    if (group != pgrp || state == "Z") continue;
    std::string cmd = ReadFile(e.path() / "cmdline");
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    return {std::stoi(name), cmd};
  }
  return {0, ""};
}

// Polls cond until it holds. A whole node on a machine shared with other
// work can be slow to act; only a fault that is there waits out 90 s.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::seconds deadline = std::chrono::seconds(90)) {
  return e2e::eventually(cond, deadline);
}

class Node {
 public:
  explicit Node(const std::string& name) {
    static int counter = 0;
    dir = std::filesystem::temp_directory_path() /
          fmt::format("{}-{}-{}", name, ::getpid(), counter++);
    std::filesystem::remove_all(dir);
    for (const char* d : {"cp", "state", "health", "units", "bin"}) {
      std::filesystem::create_directories(dir / d);
    }
    std::ofstream(dir / "cp/config.json")
        << R"({"nodes":[{"id":"n1","secret":")" << secret << R"(","desired":"n1.json"}]})";
  }

  ~Node() {
    Stop();
    cps_.clear();
    checkNothingLeft();
    std::filesystem::remove_all(dir);
  }

  // The processes that carry this node's environment, however they were
  // started (agents, units, workers, their ffmpeg and tools): "pid command"
  // each.
  std::vector<std::string> Survivors() const {
    const std::string mark = "QUORVEX_STANDIN_STATE_DIR=" + (dir / "units").string();
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      auto name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string env = ReadFile(e.path() / "environ");
      bool ours = false;
      for (std::size_t at = 0; at < env.size() && !ours;) {
        auto end = env.find('\0', at);
        if (end == std::string::npos) end = env.size();
        ours = env.compare(at, end - at, mark) == 0;
        at = end + 1;
      }
      std::string stat = ReadFile(e.path() / "stat");
      auto close = stat.rfind(')');
      if (!ours || close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0) continue;
      std::string cmd = ReadFile(e.path() / "cmdline");
      std::replace(cmd.begin(), cmd.end(), '\0', ' ');
      found.push_back(name + " " + cmd);
    }
    return found;
  }

  // Ends the agents and every unit, as the host's shutdown would.
  void Stop() {
    agents_.clear();
    // Sleeping workers end at once; the stand-in's stop then finds little to
    // wait for, even with hundreds of units.
    if (sleepingWorkers_) {
      for (const auto& [slug, pid] : UnitPids()) ::kill(-pid, SIGKILL);
    }
    StopStandinUnits(dir / "units", Env());
  }

  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Starts a control plane serving doc (as cp/n1.json), its CA in
  // cp/<name>.pem and its faults read from cp/fault; returns its port.
  std::uint16_t StartCP(const std::string& doc, const std::string& name = "ca") {
    Publish(doc);
    auto portFile = dir / "cp" / (name + ".port");
    cps_.push_back(std::make_unique<e2e::Worker>(
        std::vector<std::string>{QUORVEX_DEVCP_BIN, "--config", (dir / "cp/config.json").string(),
                                 "--ca-out", (dir / "cp" / (name + ".pem")).string(), "--listen",
                                 "127.0.0.1:0", "--port-file", portFile.string(), "--fault-file",
                                 (dir / "cp/fault").string(), "--record",
                                 (dir / "cp" / (name + ".calls")).string()},
        std::vector<std::string>{}));
    if (!eventually([&] { return !ReadFile(portFile).empty(); })) return 0;
    auto port = static_cast<std::uint16_t>(std::stoi(ReadFile(portFile)));
    if (url.empty()) url = fmt::format("https://127.0.0.1:{}", port);
    return port;
  }

  void Publish(const std::string& doc) { WriteAtomically(dir / "cp/n1.json", doc); }
  void SetFault(const std::string& mode) { WriteAtomically(dir / "cp/fault", mode); }
  // The node calls the first control plane served, as JSON lines.
  std::string Calls() const { return ReadFile(dir / "cp/ca.calls"); }

  std::vector<std::string> Env(std::vector<std::string> extra = {}) const {
    for (auto& x : baseEnv) extra.insert(extra.begin(), x);
    return NodeEnv(dir, {.url = url, .secret = secret, .pathPrefix = (dir / "bin").string() + ":"},
                   std::move(extra));
  }

  // Units run a stand-in worker that only sleeps, for scenarios where only
  // the count of workers and their restarts matter.
  void UseSleepingWorkers() {
    WriteAtomically(dir / "bin/sleeping-worker", "#!/bin/sh\nexec sleep 100000\n");
    std::filesystem::permissions(dir / "bin/sleeping-worker", std::filesystem::perms::owner_all);
    baseEnv.push_back("QUORVEX_STANDIN_NODE_BIN=" + (dir / "bin/sleeping-worker").string());
    sleepingWorkers_ = true;
  }

  // Puts a systemctl first on PATH that appends each call to
  // dir/systemctl.calls, runs the shell snippet hook, then does what the
  // stand-in does.
  void WrapSystemctl(const std::string& hook = "") {
    WriteAtomically(
        dir / "bin/systemctl",
        fmt::format(
            "#!/bin/sh\necho \"$*\" >>{}/systemctl.calls\n{}\nexec {}/standins/systemctl \"$@\"\n",
            dir.string(), hook, QUORVEX_BINARY_DIR));
    std::filesystem::permissions(dir / "bin/systemctl", std::filesystem::perms::owner_all);
  }
  // The calls the wrapped systemctl has had.
  std::string SystemctlCalls() const { return ReadFile(dir / "systemctl.calls"); }

  e2e::Worker& StartAgent(std::vector<std::string> extraEnv = {}) {
    agents_.push_back(std::make_unique<e2e::Worker>(
        std::vector<std::string>{QUORVEX_NODE_BIN, "agent"}, Env(std::move(extraEnv))));
    return *agents_.back();
  }
  e2e::Worker& Agent() { return *agents_.back(); }
  // kill -9 of the running agent; its log stays readable.
  void KillAgent() {
    agents_.back()->Signal(SIGKILL);
    (void)agents_.back()->Wait();
  }
  // Every agent's log so far.
  std::string AgentLogs() const {
    std::string all;
    for (const auto& a : agents_) all += a->Stderr();
    return all;
  }

  // The session leader of the slug's unit while it runs, else 0.
  pid_t UnitPid(const std::string& slug) const {
    std::istringstream in(ReadFile(dir / "units" / ("quorvex-ffmpeg@" + slug + ".service.pid")));
    pid_t pid = 0;
    in >> pid;
    return pid > 0 && ::kill(pid, 0) == 0 ? pid : 0;
  }
  // The command line of the ffmpeg the slug's unit runs, or "".
  std::string UnitFfmpeg(const std::string& slug) const {
    return ProcessInGroup(UnitPid(slug), "ffmpeg").second;
  }
  // What the unit runner has on record for every unit, for failure reports:
  // one line per state file with its content.
  std::string UnitsReport() const {
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(dir / "units")) {
      const auto name = e.path().filename().string();
      if (name.ends_with(".pid") || name.ends_with(".main") || name.ends_with(".result")) {
        std::string content = ReadFile(e.path());
        while (!content.empty() && content.back() == '\n') content.pop_back();
        files[name] = content;
      }
    }
    std::string out = "unit runner's records:\n";
    for (const auto& [name, content] : files) out += "  " + name + ": " + content + "\n";
    return out;
  }
  // Every running unit: slug -> session leader.
  std::map<std::string, pid_t> UnitPids() const {
    std::map<std::string, pid_t> out;
    for (const auto& e : std::filesystem::directory_iterator(dir / "units")) {
      auto name = e.path().filename().string();
      constexpr std::string_view pre = "quorvex-ffmpeg@", post = ".service.pid";
      if (!name.starts_with(pre) || !name.ends_with(post)) continue;
      auto slug = name.substr(pre.size(), name.size() - pre.size() - post.size());
      if (pid_t p = UnitPid(slug)) out[slug] = p;
    }
    return out;
  }

  // A report as the control plane received it, or "" when none yet.
  std::string Received(const std::string& kind) const {
    base::SpawnOptions so;
    so.argv = {"curl",
               "-sS",
               "--fail",
               "--cacert",
               (dir / "cp/ca.pem").string(),
               "-H",
               "Authorization: Bearer " + secret,
               cpURL() + "/admin/node/n1/" + kind};
    so.pipeStdout = true;
    so.discardStderr = true;
    auto c = base::Capture(base::Context::Background(), so);
    return c && c->status.ok() ? c->out : "";
  }

  std::filesystem::path dir;
  std::string secret = "s3cret-fault";
  // What the agent is told to call; the first control plane's own address
  // unless a test sets another (a relay in front of it).
  std::string url;
  std::vector<std::string> baseEnv;

 private:
  std::string cpURL() const {
    return fmt::format("https://127.0.0.1:{}", std::stoi(ReadFile(dir / "cp/ca.port")));
  }
  // A scenario fails if anything it started outlives it; what is left is
  // killed, so the next scenario starts clean.
  void checkNothingLeft() const {
    std::vector<std::string> left;
    eventually(
        [&] {
          left = Survivors();
          return left.empty();
        },
        std::chrono::seconds(10));
    if (left.empty()) return;
    std::string list;
    for (const auto& p : left) {
      list += "\n  " + p;
      ::kill(std::stoi(p), SIGKILL);
    }
    ADD_FAILURE() << "processes of this node still running after it stopped:" << list;
  }

  bool sleepingWorkers_ = false;
  std::vector<std::unique_ptr<e2e::Worker>> cps_;
  std::vector<std::unique_ptr<e2e::Worker>> agents_;
};

}  // namespace quorvex::testsupport
