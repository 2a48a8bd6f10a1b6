/*
 * Starts a program through two forks and learns through a close-on-exec pipe whether the exec
 * worked. The first child opens a new session, forks again and exits, so the grandchild loses its
 * parent and is not a session leader. The grandchild sets up stdio, closes the other descriptors
 * and execs; a step that fails writes its errno into the pipe. The parent reaps the first child
 * and then reads the pipe, where end of file after a clean exit counts as success.
 */
#include "vpn/spawn.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/text.h"

extern char** environ;

namespace tvx::platform::vpn {

namespace {

// Uses _exit because exit would run the app's exit handlers and flush its copied stdio buffers a
// second time.
[[noreturn]] void report_and_exit(int pipe_fd, int err) {
  ssize_t ignored = write(pipe_fd, &err, sizeof err);
  (void)ignored;
  _exit(127);
}

Error posix_error(int err) { return Error{kPosixErrorDomain, err, text::os_error(err)}; }

}  // namespace

std::optional<Error> spawn_detached(const std::string& executable, const std::vector<std::string>& args,
                                    const std::string& log_path) {
  // Everything the children use is prepared here: after fork only
  // async-signal-safe calls are allowed.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(executable.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0) return posix_error(errno);
  // A log path that ends in a symlink is refused by O_NOFOLLOW. A log that cannot be opened does
  // not stop the start: the output goes to /dev/null.
  int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (log_fd < 0) log_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  int status_pipe[2];
  if (log_fd < 0 || pipe2(status_pipe, O_CLOEXEC) != 0) {
    // Saved first, since close may change errno.
    int err = errno;
    close(null_fd);
    if (log_fd >= 0) close(log_fd);
    return posix_error(err);
  }

  pid_t child = fork();
  if (child < 0) {
    int err = errno;
    close(null_fd);
    close(log_fd);
    close(status_pipe[0]);
    close(status_pipe[1]);
    return posix_error(err);
  }
  if (child == 0) {
    close(status_pipe[0]);
    if (setsid() < 0) report_and_exit(status_pipe[1], errno);
    pid_t grandchild = fork();
    if (grandchild < 0) report_and_exit(status_pipe[1], errno);
    if (grandchild > 0) _exit(0);
    // Above the standard descriptors, so the dup2 below cannot clobber them
    // even when the app runs with stdio closed.
    int keep = fcntl(status_pipe[1], F_DUPFD_CLOEXEC, 10);
    int in = fcntl(null_fd, F_DUPFD_CLOEXEC, 10);
    int out = fcntl(log_fd, F_DUPFD_CLOEXEC, 10);
    if (keep < 0 || in < 0 || out < 0) report_and_exit(status_pipe[1], errno);
    // dup2 leaves close-on-exec off on its copies, so 0, 1 and 2 survive the exec. Errors go to
    // keep from here on, because the original pipe end may itself have been one of the numbers
    // just replaced.
    if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) report_and_exit(keep, errno);
    // Nothing of the app's but stdio reaches the tunnel; the status pipe
    // closes itself on exec.
    syscall(SYS_close_range, 3u, static_cast<unsigned>(keep - 1), 0u);
    // The two ranges leave out only keep and stdio: with keep at 10 they are 3 to 9 and 11
    // upwards.
    syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u);
    execve(executable.c_str(), argv.data(), environ);
    report_and_exit(keep, errno);
  }
  close(null_fd);
  close(log_fd);
  // The parent's write end must be closed before the read, which would otherwise never see end of
  // file.
  close(status_pipe[1]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n;
  do {
    n = read(status_pipe[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  close(status_pipe[0]);
  if (n == static_cast<ssize_t>(sizeof err)) return posix_error(err);
  // An empty pipe is not enough: a first child that was killed or exited non-zero has no errno to
  // pass on, so ECHILD is reported.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return posix_error(ECHILD);
  return std::nullopt;
}

}  // namespace tvx::platform::vpn
