// Helpers shared by the delta engine's tests (header only, tests only).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "delta/match.h"
#include "delta/sums.h"
#include "opts/options.h"

// The records of a first pass at protocol 31 (strong sums of 2 bytes), for
// codec calls that read no process-wide value.
inline constexpr struct proto P31 = {.protocol = 31};
inline constexpr struct sum_opts FIRST_PASS = {.csum_len = 2};
inline constexpr struct match_opts NO_APPEND = {};

inline std::string
to_hex(const void *p, size_t n)
{
	static constexpr char digits[] = "0123456789abcdef";
	const uint8_t *b = static_cast<const uint8_t *>(p);
	std::string s;
	for (size_t i = 0; i < n; i++) {
		s += digits[b[i] >> 4];
		s += digits[b[i] & 15];
	}
	return s;
}

// c followed by the number: a marker in the views the token tests build.
inline std::string
mark(char c, long v)
{
	std::string s(1, c);
	s += std::to_string(v);
	return s;
}

inline const char *
chars(const std::vector<uint8_t> &v)
{
	return reinterpret_cast<const char *>(v.data());
}

inline std::string
bytes_of(const std::vector<uint8_t> &v)
{
	return std::string(v.begin(), v.end());
}

// Sets the process-wide protocol and seed for one test and restores the
// old values afterwards.
struct proto_guard {
	int old_protocol = protocol_version, old_seed = checksum_seed;
	proto_guard(int protocol, int seed)
	{
		protocol_version = protocol;
		checksum_seed = seed;
	}
	~proto_guard()
	{
		protocol_version = old_protocol;
		checksum_seed = old_seed;
	}
};

inline std::vector<uint8_t>
random_bytes(std::mt19937 &rng, size_t n)
{
	std::vector<uint8_t> v(n);
	for (auto &b : v)
		b = uint8_t(rng());
	return v;
}

// A file in the test's temporary directory, removed at the end.
struct temp_file {
	std::string path;
	explicit temp_file(const std::vector<uint8_t> &data)
	{
		path = testing::TempDir() + "delta_XXXXXX";
		int fd = mkstemp(path.data());
		EXPECT_GE(fd, 0);
		size_t off = 0;
		while (fd >= 0 && off < data.size()) {
			ssize_t w = write(fd, data.data() + off,
			    data.size() - off);
			if (w <= 0)
				break;
			off += size_t(w);
		}
		EXPECT_EQ(off, data.size());
		if (fd >= 0)
			close(fd);
	}
	~temp_file() { unlink(path.c_str()); }
	temp_file(const temp_file &) = delete;
	temp_file &operator=(const temp_file &) = delete;
};

// An empty read-write temporary file: written through the wire writers,
// then read back from its start.
struct temp_stream {
	std::string path;
	int fd = -1;
	temp_stream()
	{
		path = testing::TempDir() + "stream_XXXXXX";
		fd = mkstemp(path.data());
		EXPECT_GE(fd, 0);
	}
	~temp_stream()
	{
		close(fd);
		unlink(path.c_str());
	}
	temp_stream(const temp_stream &) = delete;
	temp_stream &operator=(const temp_stream &) = delete;
	void rewind() { EXPECT_EQ(lseek(fd, 0, SEEK_SET), 0); }
	off_t size() { return lseek(fd, 0, SEEK_END); }
};
