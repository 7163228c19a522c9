// quorvex-devcp: a local stand-in for the control plane, for development and
// tests. HTTPS on loopback only, with a CA and certificate made at start.
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "admin.h"
#include "base/context.h"
#include "base/log.h"
#include "base/signals.h"
#include "certs.h"
#include "console.h"
#include "devcp.h"
#include "fsatomic/write.h"
#include "http/router.h"
#include "http/server.h"

namespace {

using namespace quorvex;

constexpr std::string_view kUsage =
    R"(usage: quorvex-devcp --config FILE --ca-out FILE [--listen ADDR] [--port-file FILE]
                      [--admin-token-file FILE] [--poll-after SECONDS]
                      [--console-dir DIR] [--record FILE] [--fault-file FILE]
       quorvex-devcp enrol <list|adopt|reject|expire> ...   (see quorvex-devcp enrol --help)

A development control plane for quorvex-node, serving HTTPS on loopback.

  --config FILE     nodes and their secrets, as JSON:
                      {"nodes":[{"id":"node-1","secret":"s3cret","desired":"node-1.json"}]}
                    "desired" names the node's desired-state document (relative to the
                    config's directory); it is read again whenever it changes.
  --ca-out FILE     where to write the CA certificate (PEM) made at start; point the
                    node's CA pin at it
  --listen ADDR     loopback address and port (default 127.0.0.1:9443; port 0 picks one)
  --port-file FILE  write the port actually bound to FILE once listening
  --admin-token-file FILE
                    make a random admin token at start and write it to FILE (mode 0600);
                    without it the enrolment admin routes are off
  --poll-after SECONDS
                    the poll interval told to enrolling nodes (default 10)
  --console-dir DIR the operator console's files (default: "console" beside this binary);
                    the console is served at /console/ and its data routes need the admin token
  --record FILE     append every call served to a node, and made to one, to FILE as JSON
                    lines (for the contract test)
  --fault-file FILE answer node calls as the word in FILE says, read again on every
                    call (for the node's fault tests): 500, 503 (that status),
                    garbage, truncated, oversized (the desired document is not JSON,
                    cut in half, one byte over the node's limit), redirect-http (a
                    redirect to plain HTTP); empty or missing: no fault
  --help            show this text

Routes (every one needs "Authorization: Bearer <the node's secret>"):
  GET  /api/node/<id>/desired   the node's desired-state document
  POST /api/node/<id>/health    a health report (JSON); the latest one is kept
  POST /api/node/<id>/caps      a capability report (JSON); the latest one is kept
                                (a report whose members are not of the contract's
                                types is refused with 400)
  GET  /admin/node/<id>/health  the latest health report received
  GET  /admin/node/<id>/caps    the latest capability report received

Console ("Authorization: Bearer <admin token>" on every /console/api/ route):
  GET  /console/                the page (a login form asks for the admin token)
  GET  /console/api/state       every node: reports, recent history, desired channels
  POST /console/api/nodes/<id>/channels/<pipeline>/<raise|stop|start>
                                edit the node's desired-state file (keeping its mode;
                                409 for a generation that cannot be raised)
  POST /console/api/nodes/<id>/preview/<slug>
  GET  /console/api/nodes/<id>/preview/<slug>/<file>
                                a preview started on, and fetched from, the node's
                                endpoint ("endpoint", "endpoint_cert" in the config);
                                only playlists naming files beside them, and segments,
                                are passed on; a node's refusal or failure is 502

Enrolment (no credential; a node is known by its claim code and fingerprint):
  POST /api/node/enrol          register; 202 {"status":...,"poll_after":N}
  GET  /api/node/enrol/status?claim_code=..&fingerprint=..
                                200 {"status":...} with node_id and node_secret once
                                adopted; 404 when the pair is unknown
Enrolment admin ("Authorization: Bearer <admin token>"):
  GET  /admin/enrol             every enrolment and its state
  POST /admin/enrol/adopt       {"claim_code":..,"node_id":..(optional),"desired":..(optional)}
  POST /admin/enrol/reject      {"claim_code":..}
  POST /admin/enrol/expire      {"claim_code":..}

Ends on SIGINT or SIGTERM.
)";

// The flag values as given. An empty string means the flag was absent, and pollAfter stays text
// until main has checked that all of it is a number.
struct Flags {
  std::string config, caOut, listen = "127.0.0.1:9443", portFile, adminTokenFile, pollAfter,
                             consoleDir, record, faultFile;
};

// Prints the message and the full usage to stderr, and returns the exit status for main to pass
// on.
int usageError(std::string_view msg) {
  fmt::print(stderr, "quorvex-devcp: {}\n{}", msg, kUsage);
  return 2;
}

bool loopbackAddr(std::string_view addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = addr.substr(0, colon);
  return host == "localhost" || host == "[::1]" || host.starts_with("127.");
}

}  // namespace

// Checks the flags, loads the nodes, writes the CA and token files, wires the control plane and
// console into one router, then serves until a signal cancels the context. Bad flags or a bad
// configuration exit with 2, later start failures with 1. Objects that others point to are
// declared in this scope so that they last until the server is gone.
int main(int argc, char** argv) {
  Flags f;
  std::vector<std::string_view> args(argv + 1, argv + argc);
  // Recognised only as the first argument; everything after it goes to the enrolment client, whose
  // result becomes the exit status.
  if (!args.empty() && args[0] == "enrol") {
    return devcp::RunEnrolAdmin(std::vector<std::string_view>(args.begin() + 1, args.end()));
  }
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    // Answered during parsing, before the required flags are checked, so it works alone. Right
    // after a flag that takes a value, it is taken as that value instead.
    if (a == "--help" || a == "-h") {
      fmt::print("{}", kUsage);
      return 0;
    }
    // Maps the flag to the string that receives its value; null marks an unknown flag. The next
    // argument is stored whatever it looks like, and a repeated flag keeps its last value.
    std::string* into = a == "--config"             ? &f.config
                        : a == "--ca-out"           ? &f.caOut
                        : a == "--listen"           ? &f.listen
                        : a == "--port-file"        ? &f.portFile
                        : a == "--admin-token-file" ? &f.adminTokenFile
                        : a == "--poll-after"       ? &f.pollAfter
                        : a == "--console-dir"      ? &f.consoleDir
                        : a == "--record"           ? &f.record
                        : a == "--fault-file"       ? &f.faultFile
                                                    : nullptr;
    if (into == nullptr) return usageError(fmt::format("unknown flag {}", a));
    if (i + 1 >= args.size()) return usageError(fmt::format("flag {} needs a value", a));
    *into = std::string(args[++i]);
  }
  // An explicitly empty value counts as missing too.
  if (f.config.empty() || f.caOut.empty()) return usageError("--config and --ca-out are required");
  if (!loopbackAddr(f.listen)) {
    return usageError(fmt::format("--listen {}: only loopback addresses are served", f.listen));
  }

  devcp::EnrolOptions enrolOpts;
  // The configuration's directory: "conf/dev.json" gives "conf", and a bare "dev.json" gives "",
  // which leaves names relative to the working directory.
  enrolOpts.desiredDir = std::filesystem::path(f.config).parent_path().string();
  if (!f.pollAfter.empty()) {
    // stoll throws when there is no number or it is out of range, but it accepts trailing text.
    // For "10s" it returns 10 with used at 2 of 3 characters, so the throw below sends that case
    // to the same handler.
    try {
      size_t used = 0;
      enrolOpts.pollAfterSeconds = std::stoll(f.pollAfter, &used);
      if (used != f.pollAfter.size()) throw std::invalid_argument("trailing");
    } catch (const std::exception&) {
      return usageError(fmt::format("--poll-after {}: not a whole number", f.pollAfter));
    }
  }

  base::Logger log("quorvex-devcp ");
  auto nodes = devcp::LoadConfig(f.config);
  if (!nodes) {
    fmt::print(stderr, "quorvex-devcp: {}\n", nodes.error());
    return 2;
  }
  auto certs = devcp::MintDevCerts();
  if (!certs) {
    fmt::print(stderr, "quorvex-devcp: {}\n", certs.error());
    return 1;
  }
  // Written before the server starts and before the port file, so whoever waits for the port file
  // finds the CA already in place.
  if (auto st = fsatomic::WriteFile(f.caOut, certs->caPem, 0644); !st) {
    fmt::print(stderr, "quorvex-devcp: write CA {}: {}\n", f.caOut, st.error());
    return 1;
  } else if (!st->dirSync.ok()) {
    // The file itself was written; a failed sync of its directory is only logged and the start
    // goes on.
    log.Printf("write CA {}: {}", f.caOut, st->dirSync);
  }

  // Without this flag adminToken stays empty, which leaves the admin routes off.
  if (!f.adminTokenFile.empty()) {
    auto token = devcp::RandomToken();
    if (!token) {
      fmt::print(stderr, "quorvex-devcp: {}\n", token.error());
      return 1;
    }
    // The newline is only in the file; the token kept in memory has none, so a reader has to strip
    // it before comparing or sending.
    if (auto st = fsatomic::WriteFile(f.adminTokenFile, *token + "\n", 0600); !st) {
      fmt::print(stderr, "quorvex-devcp: write admin token {}: {}\n", f.adminTokenFile, st.error());
      return 1;
    }
    // Moved out only after the file has been written from it.
    enrolOpts.adminToken = std::move(*token);
  }

  // The signal registration below gets cancel, so a signal ends the ctx.Wait() near the end of
  // main.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Before any thread starts, so that every thread inherits the blocked mask.
  auto sigs = base::SignalRegistration::Register(cancel);
  if (!sigs) {
    fmt::print(stderr, "quorvex-devcp: {}\n", sigs.error());
    return 1;
  }

  // Declared ahead of the control plane, which gets only a raw pointer, so that it is destroyed
  // after it. It stays null without --record.
  std::unique_ptr<devcp::Recorder> recorder;
  if (!f.record.empty()) {
    auto r = devcp::Recorder::Open(f.record);
    if (!r) {
      fmt::print(stderr, "quorvex-devcp: {}\n", r.error());
      return 1;
    }
    recorder = std::move(*r);
  }
  // The default follows the running binary rather than the working directory. If the link cannot
  // be read, the path comes back empty and the result is plain "console", relative to the working
  // directory.
  if (f.consoleDir.empty()) {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    f.consoleDir = (self.parent_path() / "console").string();
  }

  http::Router router;
  // Has to be built before the next statement, which moves enrolOpts, and the admin token with it,
  // into the control plane.
  devcp::ConsoleOptions consoleOpts{f.consoleDir, enrolOpts.adminToken};
  devcp::ControlPlane cp(std::move(*nodes), log, std::move(enrolOpts));
  cp.SetRecorder(recorder.get());
  // Held in main's scope because the control plane is given its address; emplace builds it in
  // place and returns the reference whose address is passed.
  std::optional<devcp::FaultFile> fault;
  if (!f.faultFile.empty()) cp.SetFault(&fault.emplace(f.faultFile));
  cp.Register(router);
  // Shares the control plane and the router with the node routes. Both register before the server
  // starts, so no request meets a half-filled router.
  devcp::Console console(cp, std::move(consoleOpts), log);
  console.Register(router);
  http::ServerOptions opts;
  opts.addr = f.listen;
  opts.certPem = certs->serverCertPem;
  opts.keyPem = certs->serverKeyPem;
  opts.handler = router.AsHandler();
  auto server = http::Server::Start(std::move(opts));
  if (!server) {
    fmt::print(stderr, "quorvex-devcp: {}\n", server.error());
    return 1;
  }
  // Asked of the running server because --listen may end in port 0, where the system picks the
  // number.
  std::uint16_t port = (*server)->Port();
  // Written only once the server has started, so its appearance tells a waiting script that the
  // port is bound.
  if (!f.portFile.empty()) {
    if (auto st = fsatomic::WriteFile(f.portFile, fmt::format("{}\n", port), 0644); !st) {
      fmt::print(stderr, "quorvex-devcp: write port file {}: {}\n", f.portFile, st.error());
      return 1;
    } else if (!st->dirSync.ok()) {
      log.Printf("write port file {}: {}", f.portFile, st->dirSync);
    }
  }
  log.Printf("listening on port {}, {} node(s), CA in {}", port, cp.NodeCount(), f.caOut);

  // Blocks the main thread until the context is cancelled; the server does its work meanwhile.
  ctx.Wait();
  log.Print("shutting down");
  // A fresh context, since ctx is already cancelled and one derived from it would have ended
  // before the shutdown began. Open calls get up to five seconds, and a failure here is logged
  // without changing the exit status.
  auto [sctx, scancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  if (auto st = (*server)->Shutdown(sctx); !st) log.Printf("shutdown: {}", st.error());
  scancel();
  // Destroys the server while the router, console, control plane and recorder its handler reaches
  // are still alive.
  server->reset();
  return 0;
}
