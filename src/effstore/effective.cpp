#include "effstore/effective.h"

#include <optional>

namespace quorvex::effstore {

base::Status ReadEffective(const base::json::Value& v, Effective& out) {
  base::json::ObjectReader r(v, "Effective");
  r.String("mode", out.mode);
  std::optional<std::vector<std::string>> argv;
  r.StringList("argv", argv);
  if (argv) out.argv = std::move(*argv);
  return r.status();
}

base::Result<Effective> ParseEffective(std::string_view text) {
  return base::json::Decode(base::json::Parse(text), ReadEffective);
}

void WriteEffective(base::json::Writer& w, const Effective& e) {
  w.BeginObject();
  w.Key("mode").String(e.mode);
  w.Key("argv").BeginArray();
  for (const auto& a : e.argv) w.String(a);
  w.EndArray();
  w.EndObject();
}

std::string ToJSON(const Effective& e) { return base::json::Encode(WriteEffective, e); }

}  // namespace quorvex::effstore
