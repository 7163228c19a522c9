/*
 * Takes a host that has no identity yet through enrolment, and ends at once with status 0 when one
 * is already stored. The fingerprint, claim code and TLS identity are loaded or made on disk
 * first, then go with the client into one Options value for enrol::Run, which does the waiting
 * under ctx. A failed step is logged and ends the run with status 1, except the claim banner,
 * which only warns.
 */
#include <string>
#include <string_view>

#include "base/log.h"
#include "config/paths.h"
#include "enrol/claimcode.h"
#include "enrol/enrol.h"
#include "enrol/fingerprint.h"
#include "enrol/identity.h"
#include "enrol/netaddr.h"
#include "enrol/status.h"
#include "enrol/tlscert.h"
#include "fsatomic/dir.h"
#include "roles.h"

namespace quorvex::cmd {

int runEnrol(const base::Context& ctx, config::Config cfg) {
  base::Logger log("quorvex-node[enrol] ");
  auto fail = [&](std::string_view what, const base::Error& err) {
    log.Errorf("{}: {}", what, err);
    return 1;
  };

  auto loaded = enrol::LoadIdentity(cfg.IdentityPath);
  if (!loaded) return fail("identity", loaded.error());
  if (loaded->present) {
    log.Printf("already enrolled as {} \u2014 nothing to do", loaded->identity.NodeID);
    return 0;
  }

  const config::NodePaths paths = config::PathsOf(cfg);
  const std::string& dir = paths.identity;
  // Must come before the calls below, which keep their files in this directory. Mode 0700 because
  // the claim code and the TLS identity live under it.
  if (auto st = fsatomic::MkdirAll(dir, 0700); !st) return fail("identity dir", st.error());

  // All three are made before anything is sent, so a run that fails later
  // presents the same values on the next attempt.
  auto fp = enrol::LoadOrComputeFingerprint(fmt::format("{}/fingerprint", dir),
                                            [] { return enrol::ReadSources(); });
  if (!fp) return fail("fingerprint", fp.error());
  auto code = enrol::LoadOrCreateClaimCode(fmt::format("{}/claim_code", dir));
  if (!code) return fail("claim code", code.error());
  auto tls = enrol::LoadOrMintTLS(paths.tls);
  if (!tls) return fail("tls identity", tls.error());

  // The log line further down shows the same code, so an operator can still read it when this file
  // cannot be written.
  if (auto st =
          enrol::WriteClaimIssue(*code, cfg.ControlPlaneURL, std::string(enrol::kClaimIssuePath));
      !st) {
    log.Warnf("claim banner (non-fatal): {}", st.error());
  }

  auto client = enrol::NewClient(cfg.ControlPlaneURL, cfg.CPCAFile);
  if (!client) return fail("enrol client", client.error());

  std::string host = enrol::hostName();
  log.Printf("claim code {} \u2014 awaiting adoption at {}", *code, cfg.ControlPlaneURL);

  enrol::Options o;
  o.Client = std::move(*client);
  o.Fingerprint = *fp;
  o.ClaimCode = *code;
  o.TLSCertPEM = tls->CertPEM;
  o.Hostname = host;
  o.IPv4 = enrol::ManagementIPv4();
  o.IdentityPath = cfg.IdentityPath;
  o.StatusPath = std::string(enrol::kStatusPath);
  // A borrowed pointer: log is local to this function and outlives the call to Run.
  o.Logger = &log;
  if (auto st = enrol::Run(ctx, std::move(o)); !st) return fail("enrol", st.error());
  return 0;
}

}  // namespace quorvex::cmd
