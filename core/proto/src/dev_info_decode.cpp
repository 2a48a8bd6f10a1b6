#include "proto/dev_info.h"

namespace tvx::proto {

Result<DevInfo> DevInfo::decode(ByteView in) {
  DevInfo d;
  bool seen[6] = {};
  auto text = [](const Field& f, std::string& out) -> Status {
    auto t = read_text(f.bytes);
    if (!t) return fail(std::move(t.error()));
    out = std::move(*t);
    return {};
  };
  auto opt = [&](const Field& f, std::optional<std::string>& out) -> Status {
    std::string v;
    if (auto s = text(f, v); !s) return s;
    out = std::move(v);
    return {};
  };
  auto st = for_each_field(in, [&](const Field& f) -> Status {
    const bool len = f.wire_type == 2, var = f.wire_type == 0;
    switch (f.number) {
      case 1: if (len) { seen[1] = true; return text(f, d.devuuid); } break;
      case 2: if (len) { seen[2] = true; return text(f, d.cliver); } break;
      case 3: if (len) { seen[3] = true; return text(f, d.osver); } break;
      case 4: if (var) { seen[4] = true; d.devtype = low32(f.varint); } break;
      case 5: if (var) { seen[5] = true; d.nettype = low32(f.varint); } break;
      case 6: if (len) return opt(f, d.ext6); break;
      case 7: if (len) return opt(f, d.ext7); break;
      case 8: if (len) return opt(f, d.platform); break;
      case 9: if (len) return opt(f, d.region); break;
      case 10: if (len) return opt(f, d.model); break;
      case 11: if (len) return opt(f, d.install_id); break;
      case 12: if (len) return opt(f, d.ext12); break;
      case 13: if (len) return opt(f, d.maker); break;
      case 14: if (var) d.ext14 = low32(f.varint); break;
      default: break;
    }
    return {};
  });
  if (!st) return fail(std::move(st.error()));
  static constexpr const char* kMissing[6] = {nullptr,
                                              "DevInfo.devuuid missing",
                                              "DevInfo.cliver missing",
                                              "DevInfo.osver missing",
                                              "DevInfo.devtype missing",
                                              "DevInfo.nettype missing"};
  for (int i = 1; i <= 5; ++i)
    if (!seen[i]) return fail(kMissing[i]);
  return d;
}

}  // namespace tvx::proto
