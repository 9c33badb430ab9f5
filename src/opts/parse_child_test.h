// Test helper: runs an option parse in a forked child, so that the
// process-wide option variables of one case never leak into the next, and
// brings back what the parse left behind.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "opts/options.h"

struct child_outcome {
	bool returned = false; // the body finished; false: the child exited
	int exit_code = -1;    // the child's exit status
	std::string output;    // everything it printed on stdout and stderr
	std::map<std::string, std::string> values; // what the body reported
};

// What a child body reports back: name/value pairs.
using child_report = std::map<std::string, std::string>;

inline std::string
read_whole_file(FILE *f)
{
	std::string s;
	rewind(f);
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof buf, f)) > 0)
		s.append(buf, n);
	return s;
}

// Runs body in a child process.  The child's stdout and stderr go to a
// temporary file; the pairs body returns come back NUL-separated.
inline child_outcome
run_in_child(const std::function<child_report()> &body)
{
	child_outcome out;
	FILE *out_f = tmpfile(), *res_f = tmpfile();
	if (!out_f || !res_f) {
		ADD_FAILURE() << "tmpfile failed";
		return out;
	}
	fflush(stdout);
	fflush(stderr);
	pid_t pid = fork();
	if (pid < 0) {
		ADD_FAILURE() << "fork failed";
		return out;
	}
	if (pid == 0) {
#if defined(__SANITIZE_ADDRESS__)
		// Option strings replaced by later ones are not freed; the
		// child ends right after, so that is no leak to report.
		__lsan_disable();
#endif
		dup2(fileno(out_f), 1);
		dup2(fileno(out_f), 2);
		child_report r = body();
		for (const auto &[k, v] : r) {
			fwrite(k.data(), 1, k.size() + 1, res_f);
			fwrite(v.data(), 1, v.size() + 1, res_f);
		}
		fputs("\x01", res_f); // the body finished
		fflush(res_f);
		fflush(stdout);
		fflush(stderr);
		_exit(0);
	}
	int status = 0;
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
		;
	out.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
	out.output = read_whole_file(out_f);
	std::string res = read_whole_file(res_f);
	fclose(out_f);
	fclose(res_f);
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

// Parses {"dulvo", words...}; setup runs first in the child, after runs
// once the parse returned and adds its own pairs.
inline parse_outcome
parse_in_child(const std::vector<std::string> &words,
    const std::function<void()> &setup = {},
    const std::function<child_report()> &after = {})
{
	parse_outcome po;
	po.child = run_in_child([&]() {
		std::vector<const char *> argv = {"dulvo"};
		for (const auto &w : words)
			argv.push_back(w.c_str());
		argv.push_back(nullptr);
		if (setup)
			setup();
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
			for (auto &[k, v] : after())
				r[k] = v;
		}
		return r;
	});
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
