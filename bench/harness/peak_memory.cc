// SPDX-License-Identifier: Apache-2.0
// bench_peak_memory PROGRAM [ARGS...]: runs PROGRAM with standard output on /dev/null, waits for
// it, and prints "PEAK_KB EXIT_STATUS" on its own standard output.
//
// Why a separate launcher: the kernel's peak-RSS figure for a child (ru_maxrss) also counts the
// address space the child had before its exec, and a child started with vfork or posix_spawn
// runs in its parent's address space until then. Measured from the bench itself, every program
// would seem at least as big as the bench. This launcher is linked statically and touches almost
// nothing, so what it adds is a few hundred kilobytes at most, and the same for every program.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, argv[1], &actions, nullptr, argv + 1, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return 1;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return 1;
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::printf("%ld %d\n", usage.ru_maxrss, code);
  return 0;
}
