#pragma once
// One whole node for a test: a work directory, the development control
// plane (with its fault file), the systemctl/sudo stand-ins and the built
// agent, restartable and killable as its unit's policy would. The
// destructor stops everything it started, channels included.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/devcp_process.h"
#include "support/eventually.h"
#include "support/node_env.h"
#include "support/processes.h"
#include "support/standin_units.h"
#include "support/tempdir.h"

namespace quorvex::testsupport {

// A process named comm (as /proc/<pid>/stat has it, at most 15 bytes) in
// process group pgrp: its pid and command line; {0, ""} when there is none.
inline std::pair<pid_t, std::string> ProcessInGroup(pid_t pgrp, std::string_view comm) {
  if (pgrp <= 0) return {0, ""};
  for (const auto& p : LiveProcesses()) {
    if (p.pgrp == pgrp && p.comm == comm) return {p.pid, p.CommandLine()};
  }
  return {0, ""};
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
    WriteText(dir / "cp/cfg.json",
              R"({"nodes":[{"id":"n1","secret":")" + secret + R"(","desired":"n1.json"}]})");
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
    for (const auto& p : LiveProcesses()) {
      const auto env = EnvironOf(p.pid);
      if (std::find(env.begin(), env.end(), mark) != env.end()) {
        found.push_back(std::to_string(p.pid) + " " + p.CommandLine());
      }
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
  // cp/<name>.pem, its port in cp/<name>.port, the node calls it answers in
  // cp/<name>.calls and its faults read from cp/fault; returns its port, 0
  // when it did not start.
  std::uint16_t StartCP(const std::string& doc, const std::string& name = "ca") {
    Publish(doc);
    const std::string cp = (dir / "cp").string();
    cps_.push_back(std::make_unique<DevcpProcess>(
        cp,
        std::vector<std::string>{"--fault-file", cp + "/fault", "--record",
                                 cp + "/" + name + ".calls"},
        DevcpFiles{.ca = name + ".pem", .port = name + ".port"}));
    const auto port = static_cast<std::uint16_t>(cps_.back()->Port());
    if (port != 0 && url.empty()) url = cps_.back()->URL("");
    return port;
  }

  void Publish(const std::string& doc) { WriteAtomically(dir / "cp/n1.json", doc); }
  void SetFault(const std::string& mode) { WriteAtomically(dir / "cp/fault", mode); }
  // The node calls the first control plane served, as JSON lines.
  std::string Calls() const { return ReadText(dir / "cp/ca.calls"); }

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
  std::string SystemctlCalls() const { return ReadText(dir / "systemctl.calls"); }

  // Starts the built agent; launcher, when given, runs it (prlimit and its
  // flags, ending in "--").
  ChildProcess& StartAgent(std::vector<std::string> extraEnv = {},
                           std::vector<std::string> launcher = {}) {
    launcher.insert(launcher.end(), {QUORVEX_NODE_BIN, "agent"});
    agents_.push_back(
        std::make_unique<ChildProcess>(std::move(launcher), Env(std::move(extraEnv))));
    return *agents_.back();
  }
  ChildProcess& Agent() { return *agents_.back(); }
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
    std::istringstream in(ReadText(dir / "units" / ("quorvex-ffmpeg@" + slug + ".service.pid")));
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
        std::string content = ReadText(e.path());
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

  // A report as the first control plane received it, or "" when none yet.
  std::string Received(const std::string& kind) const {
    if (cps_.empty()) return "";
    auto [status, body] = cps_.front()->Call("GET", "/admin/node/n1/" + kind, "Bearer " + secret);
    return status == "200" ? body : "";
  }

  std::filesystem::path dir;
  std::string secret = "s3cret-node";
  // What the agent is told to call; the first control plane's own address
  // unless a test sets another (a relay in front of it).
  std::string url;
  std::vector<std::string> baseEnv;

 private:
  // A scenario fails if anything it started outlives it; what is left is
  // killed, so the next scenario starts clean.
  void checkNothingLeft() const {
    std::vector<std::string> left;
    Eventually(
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
  std::vector<std::unique_ptr<DevcpProcess>> cps_;
  std::vector<std::unique_ptr<ChildProcess>> agents_;
};

}  // namespace quorvex::testsupport
