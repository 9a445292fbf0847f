// Runs a command under a service unit's system-call filter and address families, as systemd
// would, for a test on a machine where systemd itself does not run:
//
//   talvora_confined SYSCALLS FAMILIES COMMAND [ARGS...]
//
// SYSCALLS is a file of the system calls allowed, one name a line; every other call fails with
// EPERM. FAMILIES is a comma-separated list of the socket families allowed (AF_INET, AF_INET6,
// AF_UNIX); a socket of another family fails with EAFNOSUPPORT. No new privileges.

#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: talvora_confined SYSCALLS FAMILIES COMMAND [ARGS...]\n");
        return 2;
    }
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        std::perror("talvora_confined: no new privileges");
        return 1;
    }
    scmp_filter_ctx filter = ::seccomp_init(SCMP_ACT_ERRNO(EPERM));
    std::ifstream names(argv[1]);
    std::string name;
    int allowed = 0;
    while (std::getline(names, name)) {
        const int number = ::seccomp_syscall_resolve_name(name.c_str());
        if (number == __NR_SCMP_ERROR || name == "socket") {
            continue;  // not on this architecture; socket by its family, below
        }
        if (::seccomp_rule_add(filter, SCMP_ACT_ALLOW, number, 0) == 0) {
            ++allowed;
        }
    }
    std::stringstream families(argv[2]);
    std::string family;
    while (std::getline(families, family, ',')) {
        const int value = family == "AF_INET"    ? AF_INET
                          : family == "AF_INET6" ? AF_INET6
                          : family == "AF_UNIX"  ? AF_UNIX
                                                 : -1;
        if (value < 0) {
            std::fprintf(stderr, "talvora_confined: unknown family %s\n", family.c_str());
            return 2;
        }
        ::seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(socket), 1,
                           SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(value)));
    }
    if (allowed == 0 || ::seccomp_load(filter) != 0) {
        std::fprintf(stderr, "talvora_confined: the filter could not be loaded\n");
        return 1;
    }
    ::seccomp_release(filter);
    ::execvp(argv[3], argv + 3);
    std::fprintf(stderr, "talvora_confined: %s: %s\n", argv[3], std::strerror(errno));
    return 127;
}
