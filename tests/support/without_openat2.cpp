// Runs a program with openat2 refused as a kernel without it refuses it
// (ENOSYS), so that the file layer's other way of entering directories is
// tested too:
//   without_openat2 PROGRAM [ARGUMENT...]
// The program finds ZARVELIN_WITHOUT_OPENAT2=1 in its environment.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <iterator>

namespace {

#if defined(__x86_64__)
constexpr std::uint32_t kArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kArchitecture = AUDIT_ARCH_AARCH64;
#else
#error "name this machine's audit architecture"
#endif

constexpr sock_filter statement(std::uint16_t code, std::uint32_t value) {
  return {code, 0, 0, value};
}

constexpr sock_filter jump_if_equal(std::uint32_t value, std::uint8_t then,
                                    std::uint8_t otherwise) {
  return {BPF_JMP | BPF_JEQ | BPF_K, then, otherwise, value};
}

bool refuse_openat2() {
  static sock_filter filter[] = {
      statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      jump_if_equal(kArchitecture, 1, 0),
      statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      jump_if_equal(SYS_openat2, 0, 1),
      statement(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
      statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: without_openat2 PROGRAM [ARGUMENT...]\n", stderr);
    return 2;
  }
  if (!refuse_openat2()) {
    std::perror("without_openat2: seccomp");
    return 2;
  }
  setenv("ZARVELIN_WITHOUT_OPENAT2", "1", 1);
  execvp(argv[1], argv + 1);
  std::perror(argv[1]);
  return 127;
}
