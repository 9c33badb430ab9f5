// Test helper: runs an option parse in a forked child, so that the
// process-wide option variables of one case never leak into the next, and
// brings back what the parse left behind.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "opts/cmdline.h"
#include "opts/options.h"

struct child_outcome {
	bool returned = false; // the body finished; false: the child exited
	int exit_code = -1;    // the child's exit status
	std::string output;    // everything it printed on stdout and stderr
	std::map<std::string, std::string> values; // what the body reported
};

// What a child body reports back: name/value pairs.
using child_report = std::map<std::string, std::string>;
// A body runs in the child with the data strings it was given.  Bodies are
// plain functions: they run in a process forked before any test ran (see
// below), so they may not refer to the caller's objects.
using child_body = child_report (*)(const std::vector<std::string> &data);

// Other tests of this binary change option variables and leave them so.
// To give every parse the values the program starts with, a "zygote" is
// forked once before the first test (pristine_options_env, registered by
// options_test.cc); each request makes it fork a child from that clean
// state.  Without a zygote the caller forks itself.
struct options_zygote {
	int fd = -1;
	pid_t pid = -1;
};

inline options_zygote &
the_zygote()
{
	static options_zygote z;
	return z;
}

inline bool
write_all(int fd, const void *buf, size_t len)
{
	const char *p = static_cast<const char *>(buf);
	while (len) {
		ssize_t n = write(fd, p, len);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		p += n;
		len -= size_t(n);
	}
	return true;
}

inline bool
read_all(int fd, void *buf, size_t len)
{
	char *p = static_cast<char *>(buf);
	while (len) {
		ssize_t n = read(fd, p, len);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		p += n;
		len -= size_t(n);
	}
	return true;
}

inline bool
send_strings(int fd, const std::vector<std::string> &v)
{
	uint32_t n = uint32_t(v.size());
	if (!write_all(fd, &n, sizeof n))
		return false;
	for (const auto &s : v) {
		uint32_t len = uint32_t(s.size());
		if (!write_all(fd, &len, sizeof len)
		    || !write_all(fd, s.data(), len))
			return false;
	}
	return true;
}

inline bool
recv_strings(int fd, std::vector<std::string> *v)
{
	uint32_t n;
	if (!read_all(fd, &n, sizeof n) || n > 100000)
		return false;
	v->clear();
	for (uint32_t i = 0; i < n; i++) {
		uint32_t len;
		if (!read_all(fd, &len, sizeof len) || len > (1u << 24))
			return false;
		std::string s(len, '\0');
		if (!read_all(fd, s.data(), len))
			return false;
		v->push_back(std::move(s));
	}
	return true;
}

// The child's side: output to out_path, the report to res_path.
[[noreturn]] inline void
run_body(const std::string &out_path, const std::string &res_path,
    child_body body, const std::vector<std::string> &data)
{
#if defined(__SANITIZE_ADDRESS__)
	// Option strings replaced by later ones are not freed; the child
	// ends right after, so that is no leak to report.
	__lsan_disable();
#endif
	int out_fd = open(out_path.c_str(), O_WRONLY | O_TRUNC);
	dup2(out_fd, 1);
	dup2(out_fd, 2);
	child_report r = body(data);
	std::string res;
	for (const auto &[k, v] : r) {
		res.append(k.data(), k.size() + 1);
		res.append(v.data(), v.size() + 1);
	}
	res += '\x01'; // the body finished
	int res_fd = open(res_path.c_str(), O_WRONLY | O_TRUNC);
	write_all(res_fd, res.data(), res.size());
	fflush(stdout);
	fflush(stderr);
	_exit(0);
}

// The zygote: one request is the two paths, the body's address and its
// data; the answer is the child's wait status.
[[noreturn]] inline void
zygote_loop(int fd)
{
	std::vector<std::string> req;
	while (recv_strings(fd, &req) && req.size() >= 3) {
		pid_t pid = fork();
		if (pid == 0) {
			close(fd);
			child_body body = reinterpret_cast<child_body>(
			    uintptr_t(strtoull(req[2].c_str(), nullptr, 10)));
			std::vector<std::string> data(req.begin() + 3,
			    req.end());
			run_body(req[0], req[1], body, data);
		}
		int status = 0;
		while (pid > 0 && waitpid(pid, &status, 0) < 0
		    && errno == EINTR)
			;
		if (pid < 0)
			status = -1;
		if (!write_all(fd, &status, sizeof status))
			break;
	}
	_exit(0);
}

inline void
start_options_zygote()
{
	int sv[2];
	if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) < 0)
		return;
	fflush(stdout);
	fflush(stderr);
	pid_t pid = fork();
	if (pid < 0) {
		close(sv[0]);
		close(sv[1]);
		return;
	}
	if (pid == 0) {
		close(sv[0]);
		zygote_loop(sv[1]);
	}
	close(sv[1]);
	the_zygote().fd = sv[0];
	the_zygote().pid = pid;
}

inline void
stop_options_zygote()
{
	options_zygote &z = the_zygote();
	if (z.fd < 0)
		return;
	close(z.fd); // the zygote sees the end and leaves
	while (waitpid(z.pid, nullptr, 0) < 0 && errno == EINTR)
		;
	z = {};
}

class pristine_options_env : public ::testing::Environment
{
      public:
	void SetUp() override { start_options_zygote(); }
	void TearDown() override { stop_options_zygote(); }
};

inline std::string
read_whole_file(const std::string &path)
{
	std::string s;
	FILE *f = fopen(path.c_str(), "rb");
	if (!f)
		return s;
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof buf, f)) > 0)
		s.append(buf, n);
	fclose(f);
	return s;
}

inline std::string
temp_path()
{
	char path[] = "/tmp/dulvo-child-XXXXXX";
	int fd = mkstemp(path);
	if (fd < 0)
		return "";
	close(fd);
	return path;
}

// Runs body(data) in a child process started from the program's initial
// state, and brings back its exit status, output and report.
inline child_outcome
run_in_child(child_body body, const std::vector<std::string> &data = {})
{
	child_outcome out;
	std::string out_path = temp_path(), res_path = temp_path();
	if (out_path.empty() || res_path.empty()) {
		ADD_FAILURE() << "mkstemp failed";
		return out;
	}
	int status = -1;
	options_zygote &z = the_zygote();
	if (z.fd >= 0) {
		std::vector<std::string> req = {out_path, res_path,
		    std::to_string(reinterpret_cast<uintptr_t>(body))};
		req.insert(req.end(), data.begin(), data.end());
		if (!send_strings(z.fd, req)
		    || !read_all(z.fd, &status, sizeof status))
			ADD_FAILURE() << "the zygote went away";
	} else {
		fflush(stdout);
		fflush(stderr);
		pid_t pid = fork();
		if (pid == 0)
			run_body(out_path, res_path, body, data);
		while (pid > 0 && waitpid(pid, &status, 0) < 0
		    && errno == EINTR)
			;
	}
	out.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
	out.output = read_whole_file(out_path);
	std::string res = read_whole_file(res_path);
	unlink(out_path.c_str());
	unlink(res_path.c_str());
	if (!res.empty() && res.back() == '\x01') {
		out.returned = true;
		res.pop_back();
		size_t p = 0;
		while (p < res.size()) {
			size_t k_end = res.find('\0', p);
			size_t v_end = res.find('\0', k_end + 1);
			if (k_end == std::string::npos
			    || v_end == std::string::npos)
				break;
			out.values[res.substr(p, k_end - p)] =
			    res.substr(k_end + 1, v_end - k_end - 1);
			p = v_end + 1;
		}
	}
	return out;
}

// The option variables a test may look at, by name.
struct int_var {
	const char *name;
	const int *var;
};

inline const std::vector<int_var> &
watched_ints()
{
	static const std::vector<int_var> vars = {
	    {"am_server", &am_server}, {"am_sender", &am_sender},
	    {"am_daemon", &am_daemon}, {"am_root", &am_root},
	    {"am_starting_up", &am_starting_up}, {"verbose", &verbose},
	    {"need_unsorted_flist", &need_unsorted_flist},
	    {"quiet", &quiet}, {"human_readable", &human_readable},
	    {"dry_run", &dry_run}, {"do_xfers", &do_xfers},
	    {"recurse", &recurse}, {"xfer_dirs", &xfer_dirs},
	    {"allow_inc_recurse", &allow_inc_recurse},
	    {"preserve_perms", &preserve_perms},
	    {"preserve_executability", &preserve_executability},
	    {"preserve_acls", &preserve_acls},
	    {"preserve_times", &preserve_times},
	    {"omit_dir_times", &omit_dir_times},
	    {"omit_link_times", &omit_link_times},
	    {"modify_window", &modify_window},
	    {"modify_window_set", &modify_window_set},
	    {"preserve_uid", &preserve_uid}, {"preserve_gid", &preserve_gid},
	    {"preserve_devices", &preserve_devices},
	    {"preserve_specials", &preserve_specials},
	    {"preserve_links", &preserve_links}, {"copy_links", &copy_links},
	    {"copy_dirlinks", &copy_dirlinks},
	    {"keep_dirlinks", &keep_dirlinks},
	    {"copy_unsafe_links", &copy_unsafe_links},
	    {"safe_symlinks", &safe_symlinks},
	    {"preserve_hard_links", &preserve_hard_links},
	    {"relative_paths", &relative_paths},
	    {"implied_dirs", &implied_dirs}, {"ignore_times", &ignore_times},
	    {"size_only", &size_only}, {"one_file_system", &one_file_system},
	    {"update_only", &update_only},
	    {"ignore_non_existing", &ignore_non_existing},
	    {"ignore_existing", &ignore_existing},
	    {"sparse_files", &sparse_files},
	    {"preallocate_files", &preallocate_files}, {"inplace", &inplace},
	    {"append_mode", &append_mode}, {"delete_mode", &delete_mode},
	    {"delete_before", &delete_before},
	    {"delete_during", &delete_during},
	    {"delete_after", &delete_after},
	    {"delete_excluded", &delete_excluded},
	    {"missing_args", &missing_args},
	    {"remove_source_files", &remove_source_files},
	    {"force_delete", &force_delete}, {"ignore_errors", &ignore_errors},
	    {"max_delete", &max_delete}, {"cvs_exclude", &cvs_exclude},
	    {"whole_file", &whole_file}, {"always_checksum", &always_checksum},
	    {"fuzzy_basis", &fuzzy_basis},
	    {"do_compression", &do_compression},
	    {"def_compress_level", &def_compress_level},
	    {"do_progress", &do_progress}, {"keep_partial", &keep_partial},
	    {"delay_updates", &delay_updates},
	    {"prune_empty_dirs", &prune_empty_dirs},
	    {"itemize_changes", &itemize_changes}, {"bwlimit", &bwlimit},
	    {"make_backups", &make_backups}, {"list_only", &list_only},
	    {"read_batch", &read_batch}, {"write_batch", &write_batch},
	    {"filesfrom_fd", &filesfrom_fd}, {"eol_nulls", &eol_nulls},
	    {"protect_args", &protect_args}, {"numeric_ids", &numeric_ids},
	    {"io_timeout", &io_timeout}, {"connect_timeout", &connect_timeout},
	    {"default_af_hint", &default_af_hint},
	    {"blocking_io", &blocking_io},
	    {"protocol_version", &protocol_version},
	    {"checksum_seed", &checksum_seed}, {"use_qsort", &use_qsort},
	    {"compare_dest", &compare_dest}, {"copy_dest", &copy_dest},
	    {"link_dest", &link_dest}, {"basis_dir_cnt", &basis_dir_cnt},
	    {"remote_option_cnt", &remote_option_cnt},
	    {"F_option_cnt", &F_option_cnt},
	    {"usermap_via_chown", &usermap_via_chown},
	    {"groupmap_via_chown", &groupmap_via_chown},
	    {"need_messages_from_generator", &need_messages_from_generator},
	    {"stdout_format_has_i", &stdout_format_has_i},
	    {"log_before_transfer", &log_before_transfer},
	    {"logfile_format_has_i", &logfile_format_has_i},
	    {"backup_dir_len", &backup_dir_len}, {"daemon_opt", &daemon_opt},
	    {"no_detach", &no_detach}, {"dulvo_port", &dulvo_port},
	    {"daemon_bwlimit", &daemon_bwlimit},
	    {"msgs2stderr", &msgs2stderr}, {"output_motd", &output_motd},
	};
	return vars;
}

struct str_var {
	const char *name;
	char *const *var;
};

inline const std::vector<str_var> &
watched_strings()
{
	static const std::vector<str_var> vars = {
	    {"max_size_arg", &max_size_arg}, {"min_size_arg", &min_size_arg},
	    {"skip_compress", &skip_compress}, {"partial_dir", &partial_dir},
	    {"logfile_name", &logfile_name}, {"stdout_format", &stdout_format},
	    {"logfile_format", &logfile_format},
	    {"bwlimit_arg", &bwlimit_arg}, {"backup_dir", &backup_dir},
	    {"backup_suffix", &backup_suffix}, {"batch_name", &batch_name},
	    {"files_from", &files_from}, {"filesfrom_host", &filesfrom_host},
	    {"usermap", &usermap}, {"groupmap", &groupmap},
	    {"shell_cmd", &shell_cmd}, {"dulvo_path", &dulvo_path},
	    {"tmpdir", &tmpdir}, {"iconv_opt", &iconv_opt},
	    {"bind_address", &bind_address}, {"password_file", &password_file},
	    {"config_file", &config_file}, {"sockopts", &sockopts},
	};
	return vars;
}

// The name/value pairs of every watched variable; null strings are "(null)".
inline child_report
snapshot_options()
{
	child_report r;
	for (const auto &v : watched_ints())
		r[v.name] = std::to_string(*v.var);
	for (const auto &v : watched_strings())
		r[v.name] = *v.var ? *v.var : "(null)";
	r["max_size"] = std::to_string(max_size);
	r["min_size"] = std::to_string(min_size);
	r["block_size"] = std::to_string(block_size);
	r["dest_option"] = dest_option ? dest_option : "(null)";
	r["partial_dir_is_builtin"] = partial_dir == tmp_partialdir ? "1" : "0";
	for (int i = 0; i < basis_dir_cnt; i++)
		r["basis_dir" + std::to_string(i)] = basis_dir[i];
	return r;
}

// The result of parsing one argument vector in a child.
struct parse_outcome {
	child_outcome child;
	int rc = -1;          // parse_arguments' result when it returned
	std::string err;      // err_buf afterwards
	std::vector<std::string> rest; // the remaining arguments
	const std::string &
	var(const char *name) const
	{
		static const std::string missing = "(not reported)";
		auto it = child.values.find(name);
		return it == child.values.end() ? missing : it->second;
	}
};

// Runs in the child before the parse, given its argument text.
using parse_setup = void (*)(const std::string &arg);
// Runs in the child after the parse returned; adds its own pairs.
using parse_after = child_report (*)(const std::string &arg);

inline std::string
fn_text(const void *fn)
{
	return std::to_string(reinterpret_cast<uintptr_t>(fn));
}

template <typename T>
inline T
text_fn(const std::string &s)
{
	return reinterpret_cast<T>(uintptr_t(strtoull(s.c_str(), nullptr, 10)));
}

// data: setup, its argument, after, its argument, then the words.
inline child_report
parse_body(const std::vector<std::string> &data)
{
	parse_setup setup = text_fn<parse_setup>(data[0]);
	parse_after after = text_fn<parse_after>(data[2]);
	std::vector<const char *> argv = {"dulvo"};
	for (size_t i = 4; i < data.size(); i++)
		argv.push_back(data[i].c_str());
	argv.push_back(nullptr);
	if (setup)
		setup(data[1]);
	int argc = int(argv.size()) - 1;
	const char **av = argv.data();
	int rc = parse_arguments(&argc, &av);
	child_report r = snapshot_options();
	r["@rc"] = std::to_string(rc);
	r["@err"] = err_buf;
	std::string rest;
	for (int i = 0; rc && i < argc; i++)
		rest += std::string(av[i]) + '\n';
	r["@rest"] = rest;
	if (after) {
		for (auto &[k, v] : after(data[3]))
			r[k] = v;
	}
	return r;
}

// Parses {"dulvo", words...} in a child started from the initial state.
inline parse_outcome
parse_in_child(const std::vector<std::string> &words,
    parse_setup setup = nullptr, const std::string &setup_arg = "",
    parse_after after = nullptr, const std::string &after_arg = "")
{
	std::vector<std::string> data = {
	    fn_text(reinterpret_cast<const void *>(setup)), setup_arg,
	    fn_text(reinterpret_cast<const void *>(after)), after_arg};
	data.insert(data.end(), words.begin(), words.end());
	parse_outcome po;
	po.child = run_in_child(parse_body, data);
	if (po.child.returned) {
		po.rc = std::atoi(po.var("@rc").c_str());
		po.err = po.var("@err");
		std::string rest = po.var("@rest");
		size_t p = 0, nl;
		while ((nl = rest.find('\n', p)) != std::string::npos) {
			po.rest.push_back(rest.substr(p, nl - p));
			p = nl + 1;
		}
	}
	return po;
}
