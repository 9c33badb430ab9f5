// The 64 steps of MD5 (RFC 1321) as data, shared by the one-message code
// of md5.cc and the side-by-side code of digest_many.cc: each defines STEP
// and the round functions MD5_F, MD5_G, MD5_H, MD5_I for its word type.
#pragma once

// All 64 steps, each given as STEP(f, a, b, c, d, word, constant, shift).
#define MD5_ROUNDS(STEP) \
	STEP(MD5_F, A, B, C, D, 0, 0xd76aa478, 7); \
	STEP(MD5_F, D, A, B, C, 1, 0xe8c7b756, 12); \
	STEP(MD5_F, C, D, A, B, 2, 0x242070db, 17); \
	STEP(MD5_F, B, C, D, A, 3, 0xc1bdceee, 22); \
	STEP(MD5_F, A, B, C, D, 4, 0xf57c0faf, 7); \
	STEP(MD5_F, D, A, B, C, 5, 0x4787c62a, 12); \
	STEP(MD5_F, C, D, A, B, 6, 0xa8304613, 17); \
	STEP(MD5_F, B, C, D, A, 7, 0xfd469501, 22); \
	STEP(MD5_F, A, B, C, D, 8, 0x698098d8, 7); \
	STEP(MD5_F, D, A, B, C, 9, 0x8b44f7af, 12); \
	STEP(MD5_F, C, D, A, B, 10, 0xffff5bb1, 17); \
	STEP(MD5_F, B, C, D, A, 11, 0x895cd7be, 22); \
	STEP(MD5_F, A, B, C, D, 12, 0x6b901122, 7); \
	STEP(MD5_F, D, A, B, C, 13, 0xfd987193, 12); \
	STEP(MD5_F, C, D, A, B, 14, 0xa679438e, 17); \
	STEP(MD5_F, B, C, D, A, 15, 0x49b40821, 22); \
	STEP(MD5_G, A, B, C, D, 1, 0xf61e2562, 5); \
	STEP(MD5_G, D, A, B, C, 6, 0xc040b340, 9); \
	STEP(MD5_G, C, D, A, B, 11, 0x265e5a51, 14); \
	STEP(MD5_G, B, C, D, A, 0, 0xe9b6c7aa, 20); \
	STEP(MD5_G, A, B, C, D, 5, 0xd62f105d, 5); \
	STEP(MD5_G, D, A, B, C, 10, 0x02441453, 9); \
	STEP(MD5_G, C, D, A, B, 15, 0xd8a1e681, 14); \
	STEP(MD5_G, B, C, D, A, 4, 0xe7d3fbc8, 20); \
	STEP(MD5_G, A, B, C, D, 9, 0x21e1cde6, 5); \
	STEP(MD5_G, D, A, B, C, 14, 0xc33707d6, 9); \
	STEP(MD5_G, C, D, A, B, 3, 0xf4d50d87, 14); \
	STEP(MD5_G, B, C, D, A, 8, 0x455a14ed, 20); \
	STEP(MD5_G, A, B, C, D, 13, 0xa9e3e905, 5); \
	STEP(MD5_G, D, A, B, C, 2, 0xfcefa3f8, 9); \
	STEP(MD5_G, C, D, A, B, 7, 0x676f02d9, 14); \
	STEP(MD5_G, B, C, D, A, 12, 0x8d2a4c8a, 20); \
	STEP(MD5_H, A, B, C, D, 5, 0xfffa3942, 4); \
	STEP(MD5_H, D, A, B, C, 8, 0x8771f681, 11); \
	STEP(MD5_H, C, D, A, B, 11, 0x6d9d6122, 16); \
	STEP(MD5_H, B, C, D, A, 14, 0xfde5380c, 23); \
	STEP(MD5_H, A, B, C, D, 1, 0xa4beea44, 4); \
	STEP(MD5_H, D, A, B, C, 4, 0x4bdecfa9, 11); \
	STEP(MD5_H, C, D, A, B, 7, 0xf6bb4b60, 16); \
	STEP(MD5_H, B, C, D, A, 10, 0xbebfbc70, 23); \
	STEP(MD5_H, A, B, C, D, 13, 0x289b7ec6, 4); \
	STEP(MD5_H, D, A, B, C, 0, 0xeaa127fa, 11); \
	STEP(MD5_H, C, D, A, B, 3, 0xd4ef3085, 16); \
	STEP(MD5_H, B, C, D, A, 6, 0x04881d05, 23); \
	STEP(MD5_H, A, B, C, D, 9, 0xd9d4d039, 4); \
	STEP(MD5_H, D, A, B, C, 12, 0xe6db99e5, 11); \
	STEP(MD5_H, C, D, A, B, 15, 0x1fa27cf8, 16); \
	STEP(MD5_H, B, C, D, A, 2, 0xc4ac5665, 23); \
	STEP(MD5_I, A, B, C, D, 0, 0xf4292244, 6); \
	STEP(MD5_I, D, A, B, C, 7, 0x432aff97, 10); \
	STEP(MD5_I, C, D, A, B, 14, 0xab9423a7, 15); \
	STEP(MD5_I, B, C, D, A, 5, 0xfc93a039, 21); \
	STEP(MD5_I, A, B, C, D, 12, 0x655b59c3, 6); \
	STEP(MD5_I, D, A, B, C, 3, 0x8f0ccc92, 10); \
	STEP(MD5_I, C, D, A, B, 10, 0xffeff47d, 15); \
	STEP(MD5_I, B, C, D, A, 1, 0x85845dd1, 21); \
	STEP(MD5_I, A, B, C, D, 8, 0x6fa87e4f, 6); \
	STEP(MD5_I, D, A, B, C, 15, 0xfe2ce6e0, 10); \
	STEP(MD5_I, C, D, A, B, 6, 0xa3014314, 15); \
	STEP(MD5_I, B, C, D, A, 13, 0x4e0811a1, 21); \
	STEP(MD5_I, A, B, C, D, 4, 0xf7537e82, 6); \
	STEP(MD5_I, D, A, B, C, 11, 0xbd3af235, 10); \
	STEP(MD5_I, C, D, A, B, 2, 0x2ad7d2bb, 15); \
	STEP(MD5_I, B, C, D, A, 9, 0xeb86d391, 21)
