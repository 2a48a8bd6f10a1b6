/*
 * Sets and reverts an interface's DNS servers by running an external program as a child process
 * and waiting for it. apply runs two commands in order, dns and then domain, each through step,
 * which turns a failed spawn or a nonzero exit into an Error. If the second command fails, the
 * first is undone with revert. When the program is not executable, apply logs a notice and returns
 * no error, so callers cannot tell a skip from success by the result.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/log.h"
#include "platform/tun.h"

namespace tvx::platform {
namespace {

const Logger& log() {
  static const Logger logger("com.tolvex.mac.kelm", "TunnelAcceptance");
  return logger;
}

// Runs `argv` with no shell and an empty environment, standard streams on
// /dev/null; the exit status, or -errno when it could not be run.
int run(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // The pointers borrow the strings in args, which must stay unchanged until the spawn returns.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  char* envp[] = {nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
  pid_t pid;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself. Negated, it cannot be mistaken for an exit
  // status, which is 0 to 255.
  if (rc != 0) return -rc;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -errno;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child killed by a signal gets a positive result as in a shell: signal 9 gives 137, which
  // step reports as a failed exit.
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

class ResolvectlDns : public DnsConfigurator {
 public:
  explicit ResolvectlDns(std::string program) : program_(std::move(program)) {}

  std::optional<Error> apply(const std::string& interface_name, const std::vector<std::string>& servers) override {
    if (::access(program_.c_str(), X_OK) != 0) {
      log().notice("dns_settings_skipped");
      return std::nullopt;
    }
    std::vector<std::string> args = {"resolvectl", "dns", interface_name};
    args.insert(args.end(), servers.begin(), servers.end());
    if (auto e = step("dns", args)) return e;
    // Servers without search or match domains answer every name: the link
    // becomes the route for all queries, as "~." says.
    if (auto e = step("domain", {"resolvectl", "domain", interface_name, "~."})) {
      revert(interface_name);
      return e;
    }
    return std::nullopt;
  }

  std::optional<Error> step(const std::string& verb, const std::vector<std::string>& args) {
    const int rc = run(program_, args);
    // Negative means the program was not run or could not be waited for, so this becomes a POSIX
    // error and not an exit status.
    if (rc < 0) return posix_error(-rc);
    if (rc != 0) {
      return Error{kPlatformErrorDomain, rc, "resolvectl " + verb + " exited with status " + std::to_string(rc)};
    }
    return std::nullopt;
  }

  void revert(const std::string& interface_name) override {
    if (::access(program_.c_str(), X_OK) != 0) return;
    run(program_, {"resolvectl", "revert", interface_name});
  }

 private:
  std::string program_;
};

}  // namespace

std::shared_ptr<DnsConfigurator> resolvectl_dns(std::string program) {
  return std::make_shared<ResolvectlDns>(std::move(program));
}

}  // namespace tvx::platform
