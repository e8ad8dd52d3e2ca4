/*
 * Turns the 16 bytes of a freshly generated libuuid UUID into a GUID. The first three fields are
 * read big-endian and the last eight bytes are copied unchanged.
 */
#include "platform/guid_source.h"

#include <uuid/uuid.h>

#include <cstring>

namespace plat {

// Example: bytes 12 34 56 78 at the start give Data1 0x12345678.
GUID GuidFromUuidBytes(const uint8_t bytes[16]) {
  GUID guid;
  guid.Data1 = uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 |
               uint32_t{bytes[3]};
  guid.Data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
  guid.Data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
  memcpy(guid.Data4, bytes + 8, sizeof guid.Data4);
  return guid;
}

GUID NewGuid() {
  uuid_t bytes;
  uuid_generate(bytes);
  return GuidFromUuidBytes(bytes);
}

}  // namespace plat
