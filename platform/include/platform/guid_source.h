// New GUIDs from libuuid.
//
// The 16 bytes of a UUID are laid into the GUID so that its text
// (Data1-Data2-Data3-Data4) reads like the canonical UUID text: bytes 0-3 are
// Data1 big-endian, bytes 4-5 Data2 and 6-7 Data3 (both big-endian), bytes
// 8-15 Data4 in order.
#pragma once

#include <cstdint>

#include "platform/guid.h"

namespace plat {

// A new random GUID. libuuid reports no failure; it falls back to a
// time-based UUID when no random source can be had.
GUID NewGuid();

// The GUID that the UUID bytes stand for (the mapping above).
GUID GuidFromUuidBytes(const uint8_t bytes[16]);

}  // namespace plat
