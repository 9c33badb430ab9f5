// A test fixture for the daemon's modules: a temporary directory, the log
// sent to a file in it, and helpers to write files and read the log.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "opts/log.h"
#include "opts/options.h"

class daemon_fixture : public ::testing::Test {
protected:
	char dir[64] = "/tmp/dulvo-daemon-XXXXXX";

	void SetUp() override
	{
		ASSERT_NE(mkdtemp(dir), nullptr);
		am_daemon = am_server = 0;
		log_initialised = 0;
		logfile_name = strdup(path("log").c_str());
		dparam_list = nullptr;
		dparam_cnt = 0;
	}

	void TearDown() override
	{
		if (logfile_fp)
			fclose(logfile_fp);
		logfile_fp = nullptr;
		log_initialised = 0;
		free(logfile_name);
		logfile_name = nullptr;
		std::string cmd = std::string("rm -rf ") + dir;
		(void)!system(cmd.c_str());
	}

	std::string path(const std::string &name) const
	{
		return std::string(dir) + "/" + name;
	}

	// Writes text to name in the directory with the given mode.
	std::string write(const std::string &name, const std::string &text,
	    mode_t mode = 0600)
	{
		std::string p = path(name);
		std::ofstream(p) << text;
		chmod(p.c_str(), mode);
		return p;
	}

	std::string log_text() const
	{
		if (logfile_fp)
			fflush(logfile_fp);
		std::ifstream in(path("log"));
		std::stringstream ss;
		ss << in.rdbuf();
		return ss.str();
	}
};
