// Little-endian 32-bit words in byte buffers, whatever the host's byte
// order: the digests read their input blocks and write their results so.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

static_assert(std::endian::native == std::endian::little ||
    std::endian::native == std::endian::big);

inline uint32_t
get_le32(const uint8_t *p)
{
	uint32_t v;
	memcpy(&v, p, 4);
	if constexpr (std::endian::native == std::endian::big)
		v = __builtin_bswap32(v);
	return v;
}

inline void
put_le32(uint8_t *p, uint32_t v)
{
	if constexpr (std::endian::native == std::endian::big)
		v = __builtin_bswap32(v);
	memcpy(p, &v, 4);
}
