#pragma once
// Files of the data directory. Errors are the system's error text.

#include <sys/types.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tvx::fs {

std::string join(std::string_view dir, std::string_view name);

// Creates `dir` and its missing parents with `mode`; an existing directory is fine.
Status make_dirs(const std::string& dir, mode_t mode = 0700);

// The whole file as bytes.
Result<std::string> read_file(const std::string& path);

// Replaces `path` atomically: an exclusive temporary file beside it (named
// "<stem>.<pid>-<ms>-<counter>.tmp" from a process-wide counter), created with
// `mode` (reduced by the umask), written, synced, renamed over `path`. On failure
// the temporary file is removed and `path` keeps its old content.
Status write_atomic(const std::string& path, std::string_view data, mode_t mode = 0666);

// The temporary name write_atomic would use for `path` with these values.
std::string temp_name(const std::string& path, long pid, unsigned long long ms, unsigned long long counter);

// Removes what write_atomic leaves behind when its writer dies between
// creating the temporary file and the rename: in `dir` only, names
// "<stem>.<pid>-<ms>-<n>.tmp" of one of `files` (their stems), written by this
// process or by one that no longer runs. Failures are ignored.
void sweep_temp_files(const std::string& dir, std::initializer_list<std::string_view> files);

bool exists(const std::string& path);

// The system's temporary directory: $TMPDIR when it is an absolute path
// (without trailing slashes), otherwise "/tmp".
std::string temporary_dir();

}  // namespace tvx::fs
