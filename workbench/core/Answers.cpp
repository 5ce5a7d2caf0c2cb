#include "Answers.h"

#include <cstring>

namespace kiv {

std::array<std::uint8_t, TIdent::Size> TIdent::ToBytes() const {
  std::array<std::uint8_t, Size> b{};
  b[0] = Version;
  b[1] = Dummy;
  Le::Put16(&b[2], SysCode);
  std::memcpy(&b[4], Serial.data(), 16);
  return b;
}

TIdent TIdent::FromBytes(const std::uint8_t* p) {
  TIdent r;
  r.Version = p[0];
  r.Dummy = p[1];
  r.SysCode = Le::Get16(p + 2);
  std::memcpy(r.Serial.data(), p + 4, 16);
  return r;
}

std::array<std::uint8_t, TBootInfo::Size> TBootInfo::ToBytes() const {
  std::array<std::uint8_t, Size> b{};
  Le::Put32(&b[0], SysId);
  b[4] = Version;
  b[5] = UpdateVers;
  b[6] = Dummy1;
  b[7] = Dummy2;
  Le::Put32(&b[8], SysCode);
  Le::Put32(&b[12], BiosLoad);
  std::memcpy(&b[16], Date.data(), 16);
  std::memcpy(&b[32], Snr.data(), 16);
  return b;
}

TBootInfo TBootInfo::FromBytes(const std::uint8_t* p) {
  TBootInfo r;
  r.SysId = Le::Get32(p);
  r.Version = p[4];
  r.UpdateVers = p[5];
  r.Dummy1 = p[6];
  r.Dummy2 = p[7];
  r.SysCode = Le::Get32(p + 8);
  r.BiosLoad = Le::Get32(p + 12);
  std::memcpy(r.Date.data(), p + 16, 16);
  std::memcpy(r.Snr.data(), p + 32, 16);
  return r;
}

std::array<std::uint8_t, TBiosInfo::Size> TBiosInfo::ToBytes() const {
  std::array<std::uint8_t, Size> b{};
  Le::Put32(&b[0], SysId);
  b[4] = Version;
  b[5] = Dummy1;
  Le::Put16(&b[6], Dummy2);
  Le::Put32(&b[8], FileSize);
  Le::Put16(&b[12], FileCrc);
  Le::Put16(&b[14], SysCode);
  std::memcpy(&b[16], ProgInfo.data(), 16);
  return b;
}

TBiosInfo TBiosInfo::FromBytes(const std::uint8_t* p) {
  TBiosInfo r;
  r.SysId = Le::Get32(p);
  r.Version = p[4];
  r.Dummy1 = p[5];
  r.Dummy2 = Le::Get16(p + 6);
  r.FileSize = Le::Get32(p + 8);
  r.FileCrc = Le::Get16(p + 12);
  r.SysCode = Le::Get16(p + 14);
  std::memcpy(r.ProgInfo.data(), p + 16, 16);
  return r;
}

}  // namespace kiv
