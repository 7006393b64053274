// SPDX-License-Identifier: MIT
// Little-endian integers on disk, read and written byte-wise so no alignment is assumed.
#pragma once

#include <cstdint>
#include <cstring>

namespace tovrin::le {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "stored integers are read natively");

template <typename T>
inline T load(const void* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline uint16_t u16(const void* p) { return load<uint16_t>(p); }
inline uint32_t u32(const void* p) { return load<uint32_t>(p); }
inline uint64_t u64(const void* p) { return load<uint64_t>(p); }

}  // namespace tovrin::le
