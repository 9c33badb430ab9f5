// Test support for the wire tests: forked children whose output is kept,
// socket pairs, and a scripted peer on the test's own end.  Every engine
// call runs in a child, so the test process's globals stay untouched and a
// fatal exit is observed as the child's exit code.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "wire/encode.h"

using bytes = std::vector<uint8_t>;

struct test_child {
	pid_t pid;
	FILE *out, *err;
};

struct child_exit {
	int code;   // exit status, -1 when killed by a signal
	int signal; // the signal that ended it, 0 when it exited
	std::string out, err;
};

// Runs fn in a child whose standard output and error go to temporary
// files.  A child that returns exits with 0; one that hangs is ended by
// an alarm after alarm_secs.  close_in_child are the test's own ends.
inline test_child
spawn_child(const std::function<void()> &fn, std::vector<int> close_in_child,
    unsigned alarm_secs = 60)
{
	test_child c{};
	c.out = tmpfile();
	c.err = tmpfile();
	fflush(nullptr);
	c.pid = fork();
	if (c.pid == 0) {
		alarm(alarm_secs);
		signal(SIGPIPE, SIG_IGN);
		for (int fd : close_in_child)
			close(fd);
		dup2(fileno(c.out), 1);
		dup2(fileno(c.err), 2);
		fn();
		fflush(nullptr);
		_exit(0);
	}
	return c;
}

inline std::string
slurp(FILE *f)
{
	std::string s;
	rewind(f);
	char buf[65536];
	size_t n;
	while ((n = fread(buf, 1, sizeof buf, f)) > 0)
		s.append(buf, n);
	fclose(f);
	return s;
}

inline child_exit
reap_child(test_child &c)
{
	int status = 0;
	while (waitpid(c.pid, &status, 0) < 0 && errno == EINTR)
		;
	child_exit r;
	r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
	r.out = slurp(c.out);
	r.err = slurp(c.err);
	return r;
}

// A connected stream pair; the child's end (index 1) is non-blocking as
// the engine expects of every descriptor, the test's end (0) blocks.
inline void
stream_pair(int sv[2], int type = SOCK_STREAM)
{
	ASSERT_EQ(socketpair(AF_UNIX, type, 0, sv), 0);
	fcntl(sv[1], F_SETFL, fcntl(sv[1], F_GETFL) | O_NONBLOCK);
}

inline void
set_nonblocking(int fd)
{
	fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

inline void
write_all(int fd, const bytes &b)
{
	size_t off = 0;
	while (off < b.size()) {
		ssize_t n = write(fd, b.data() + off, b.size() - off);
		if (n < 0 && errno == EINTR)
			continue;
		ASSERT_GT(n, 0) << strerror(errno);
		off += size_t(n);
	}
}

// Reads until n bytes came, end of file, or 20 seconds without a byte.
inline bytes
read_upto(int fd, size_t n)
{
	bytes b;
	uint8_t buf[65536];
	while (b.size() < n) {
		struct pollfd pfd = {fd, POLLIN, 0};
		if (poll(&pfd, 1, 20000) <= 0)
			break;
		ssize_t got = read(fd, buf, std::min(sizeof buf, n - b.size()));
		if (got < 0 && errno == EINTR)
			continue;
		if (got <= 0)
			break;
		b.insert(b.end(), buf, buf + got);
	}
	return b;
}

inline bytes
read_to_eof(int fd)
{
	return read_upto(fd, SIZE_MAX);
}

inline bytes
frame(int code, const bytes &payload)
{
	bytes b(FRAME_HEADER_LEN);
	put_frame_header(b.data(), code, uint32_t(payload.size()));
	b.insert(b.end(), payload.begin(), payload.end());
	return b;
}

inline bytes
frame(int code, const std::string &payload)
{
	return frame(code, bytes(payload.begin(), payload.end()));
}

inline bytes
int_bytes(int32_t x)
{
	bytes b(4);
	put_int(b.data(), x);
	return b;
}

inline bytes
cat(std::initializer_list<bytes> parts)
{
	bytes all;
	for (const auto &p : parts)
		all.insert(all.end(), p.begin(), p.end());
	return all;
}

// One frame from fd: false at end of file or after 20 silent seconds.
inline bool
read_frame(int fd, int *code, bytes *payload)
{
	bytes hdr = read_upto(fd, FRAME_HEADER_LEN);
	if (hdr.size() < FRAME_HEADER_LEN)
		return false;
	uint32_t len;
	get_frame_header(hdr.data(), code, &len);
	*payload = read_upto(fd, len);
	return payload->size() == len;
}

inline child_exit
spawn_and_wait(const std::function<void()> &fn)
{
	test_child c = spawn_child(fn, {});
	return reap_child(c);
}
