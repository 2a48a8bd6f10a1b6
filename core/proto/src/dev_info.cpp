#include "proto/dev_info.h"

namespace tvx::proto {

namespace {
void opt_text(Writer& w, std::uint32_t field, const std::optional<std::string>& v) {
  if (v) w.string(field, *v);
}
}  // namespace

Bytes DevInfo::encode() const {
  Writer w;
  w.string(1, devuuid);
  w.string(2, cliver);
  w.string(3, osver);
  w.int32(4, devtype);
  w.int32(5, nettype);
  opt_text(w, 6, ext6);
  opt_text(w, 7, ext7);
  opt_text(w, 8, platform);
  opt_text(w, 9, region);
  opt_text(w, 10, model);
  opt_text(w, 11, install_id);
  opt_text(w, 12, ext12);
  opt_text(w, 13, maker);
  if (ext14) w.int32(14, *ext14);
  return w.take();
}

}  // namespace tvx::proto
