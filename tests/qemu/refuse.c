// Runs in the QEMU guest: starts a program whose ioctl requests of the names given are
// refused with ENOTTY, as a driver refuses what it does not know:
//   refuse TIOCSERGETLSR [TIOCSSERIAL] -- PROGRAM [ARGUMENT]...
// A seccomp filter refuses the call before the driver sees it; strace, which stops at the
// system call's entry before the filter runs, still shows each refused call and its ENOTTY.
#define _GNU_SOURCE
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

enum { kMaxRefused = 4 };

static const struct {
  const char* name;
  unsigned long request;
} kRequests[] = {{"TIOCSERGETLSR", TIOCSERGETLSR}, {"TIOCSSERIAL", TIOCSSERIAL}};

int main(int argc, char** argv) {
  unsigned long refused[kMaxRefused];
  int count = 0;
  int at = 1;
  for (; at < argc && strcmp(argv[at], "--") != 0; ++at) {
    size_t i = 0;
    while (i < sizeof kRequests / sizeof kRequests[0] && strcmp(kRequests[i].name, argv[at]) != 0) {
      ++i;
    }
    if (i == sizeof kRequests / sizeof kRequests[0] || count == kMaxRefused) {
      fprintf(stderr, "refuse: unknown request %s\n", argv[at]);
      return 2;
    }
    refused[count++] = kRequests[i].request;
  }
  if (at + 1 >= argc) {
    fprintf(stderr, "usage: %s REQUEST... -- PROGRAM [ARGUMENT]...\n", argv[0]);
    return 2;
  }
  // ioctl(fd, request) with request among the refused: ENOTTY; every other call goes through.
  // The guest is x86-64: calls of another system call table pass untouched.
  struct sock_filter program[7 + 2 * kMaxRefused];
  int n = 0;
  program[n++] =
      (struct sock_filter)BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch));
  program[n++] = (struct sock_filter)BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0);
  program[n++] = (struct sock_filter)BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  program[n++] =
      (struct sock_filter)BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr));
  program[n++] = (struct sock_filter)BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_ioctl, 1, 0);
  program[n++] = (struct sock_filter)BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  // The request is an unsigned int: the low half of the second argument.
  program[n++] = (struct sock_filter)BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                                              offsetof(struct seccomp_data, args[1]));
  for (int i = 0; i < count; ++i) {
    program[n++] = (struct sock_filter)BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, refused[i], 0, 1);
    program[n++] = (struct sock_filter)BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOTTY);
  }
  program[n++] = (struct sock_filter)BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  struct sock_fprog filter = {.len = (unsigned short)n, .filter = program};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
    perror("refuse: seccomp");
    return 2;
  }
  execvp(argv[at + 1], argv + at + 1);
  perror("refuse: exec");
  return 127;
}
