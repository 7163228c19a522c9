// The records the node reads back from files other processes wrote: a
// channel's telemetry, the monitors' samples, the effective argv and the
// node identity. Whatever parses must read back the same once written.
#include <cstdint>

#include "contract/telemetry.h"
#include "effstore/effective.h"
#include "enrol/identity.h"
#include "support.h"

namespace {

using namespace quorvex;

template <class T, class Parse>
void roundTrip(const base::Result<T>& r, Parse parse, std::string_view what) {
  if (!r) return;
  auto back = parse(contract::ToJSON(*r));
  if (!back || *back != *r) fuzz::Fail(what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz::Text(data, size);
  roundTrip(contract::ParseTelemetry(text), contract::ParseTelemetry, "telemetry round trip");
  roundTrip(contract::ParseTsAnalyze(text), contract::ParseTsAnalyze, "ts sample round trip");
  roundTrip(contract::ParseOutputSample(text), contract::ParseOutputSample,
            "output sample round trip");
  if (auto e = effstore::ParseEffective(text)) {
    auto back = effstore::ParseEffective(effstore::ToJSON(*e));
    if (!back || *back != *e) fuzz::Fail("effective round trip");
  }
  auto id = enrol::LoadIdentity(fuzz::WriteScratch("identity.json", text));
  if (id && id->present) {
    if (!id->identity.Valid()) fuzz::Fail("loaded an identity without node id or secret");
    auto back =
        enrol::LoadIdentity(fuzz::WriteScratch("identity.json", enrol::ToJSON(id->identity)));
    if (!back || back->identity != id->identity) fuzz::Fail("identity round trip");
  }
  return 0;
}
