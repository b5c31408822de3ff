// The seccomp program that a reader takes, run here on a table of calls and arguments with the answer each
// must get, for the architecture of this build: a wrong jump or row cannot pass unseen.
#include "unit.h"

#include "confinement.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/fs.h>
#include <linux/netlink.h>
#include <linux/seccomp.h>
#include <csignal>
#include <sched.h>
#include <sys/resource.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>

namespace {

#if defined(__x86_64__)
// The build's own architecture, and another whose value in arch the program must answer by ending
// the reader.
const std::uint32_t architecture = AUDIT_ARCH_X86_64, other_architecture = AUDIT_ARCH_I386;
#elif defined(__aarch64__)
const std::uint32_t architecture = AUDIT_ARCH_AARCH64, other_architecture = AUDIT_ARCH_ARM;
#elif defined(__arm__)
const std::uint32_t architecture = AUDIT_ARCH_ARM, other_architecture = AUDIT_ARCH_AARCH64;
#endif

// Classic BPF as the kernel runs it on a seccomp_data, with the instructions that the program may use;
// known_steps, where given, is how many it ran before it first loaded an argument.
std::uint32_t run(const std::vector<sock_filter> &program, const seccomp_data &call, std::string *error,
                  std::size_t *known_steps = nullptr)
{
    // Holds the last word loaded, which AND narrows and each conditional jump compares with k.
    std::uint32_t accumulator = 0;
    std::size_t steps = 0;
    // Once an argument is loaded this stays set and steps stops growing, so it counts only the
    // instructions run before the first such load, that load excluded.
    bool arguments_seen = false;
    for (std::size_t at = 0; at < program.size(); at++) {
        const sock_filter &instruction = program[at];
        // A load at the offset of args or beyond reads an argument; nr and arch lie before args in
        // seccomp_data.
        arguments_seen = arguments_seen || (instruction.code == (BPF_LD | BPF_W | BPF_ABS) &&
                                            instruction.k >= offsetof(seccomp_data, args));
        steps += arguments_seen ? 0 : 1;
        // Written at each instruction, so known_steps holds the count even when a return or an
        // error below ends the run.
        if (known_steps)
            *known_steps = steps;
        switch (instruction.code) {
        case BPF_LD | BPF_W | BPF_ABS:
            // seccomp_data is 64 bytes, so the highest load is at 60, the last four bytes of
            // args[5]. Any load beyond that is an error rather than a read past the struct.
            if (instruction.k + 4 > sizeof call) {
                *error = "a load beyond the call's data";
                return 0;
            }
            // Four bytes in host order, as the kernel reads the struct; a load at an argument
            // takes one half of its 64 bits, so a whole argument needs two loads.
            std::memcpy(&accumulator, reinterpret_cast<const char *>(&call) + instruction.k, 4);
            break;
        case BPF_ALU | BPF_AND | BPF_K:
            accumulator &= instruction.k;
            break;
        // Jumps count from the next instruction, and the loop's at++ adds that one: JA with k = 2
        // at 5 goes on at 8.
        case BPF_JMP | BPF_JA | BPF_K:
            at += instruction.k;
            break;
        case BPF_JMP | BPF_JEQ | BPF_K:
            // jt and jf are offsets of the same kind, taken on equality or its absence.
            at += accumulator == instruction.k ? instruction.jt : instruction.jf;
            break;
        case BPF_JMP | BPF_JGE | BPF_K:
            at += accumulator >= instruction.k ? instruction.jt : instruction.jf;
            break;
        // The action as the kernel would take it; the caller compares it with the row.
        case BPF_RET | BPF_K:
            return instruction.k;
        // Any other opcode fails the run, so the program is checked with these six forms only.
        default:
            *error = "an instruction that the program should not hold: " + std::to_string(instruction.code);
            return 0;
        }
    }
    *error = "the program ran off its end";
    // A program that reaches its end without a return is reported, since no action follows from
    // it.
    return 0;
}

// ends kills the whole reader and trap raises SIGSYS in it; error(number) puts an errno in the low
// bits, so error(EPERM) is SECCOMP_RET_ERRNO | 1.
constexpr std::uint32_t allow = SECCOMP_RET_ALLOW, ends = SECCOMP_RET_KILL_PROCESS, trap = SECCOMP_RET_TRAP;
constexpr std::uint32_t error(int number) { return SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(number); }

// One call whose arguments fill args in order, the rest zero. local and network differ only for
// sockets that need the network.
struct Row {
    const char *name;
    long call;
    std::vector<std::uint64_t> arguments;
    std::uint32_t local, network;  // the answer for a reader without the network, and with it
};

// The number given to reader_filter as the reader's own; rows that signal or limit self expect it
// allowed.
constexpr pid_t self = 4321;
constexpr std::uint64_t other = 1;  // init, say
// A thread's clone flags. Adding CLONE_NEWNET or CLONE_NEWUSER to them turns the allowed thread
// into EPERM, and a clone with SIGCHLD alone, a child process, is refused too.
const std::uint64_t thread_flags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM |
                                   CLONE_SETTLS | CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID;

}  // namespace

UNIT_TEST(filter_answers_each_call_as_it_must)
{
    // Answers come in four kinds: allowed, an errno, trap for openat with a write, create or
    // append flag and for unlinkat, and the end of the reader. Arguments are checked whole: kill
    // with 4321 in the low half and 1 in the high half ends the reader, and TCGETS with its high
    // half set gets ENOTTY, though TCGETS alone is allowed.
    const std::vector<Row> rows = {
        {"read", SYS_read, {0, 0, 4096}, allow, allow},
        {"write to its connection", SYS_write, {3, 0, 17}, allow, allow},
        {"openat for reading", SYS_openat, {std::uint64_t(AT_FDCWD), 0, O_RDONLY | O_CLOEXEC}, allow, allow},
        {"openat for writing", SYS_openat, {std::uint64_t(AT_FDCWD), 0, O_WRONLY}, trap, trap},
        {"openat creating", SYS_openat, {std::uint64_t(AT_FDCWD), 0, O_RDONLY | O_CREAT}, trap, trap},
        {"openat appending", SYS_openat, {std::uint64_t(AT_FDCWD), 0, O_APPEND}, trap, trap},
        {"openat2", 437, {}, error(ENOSYS), error(ENOSYS)},
        {"unlinkat", SYS_unlinkat, {std::uint64_t(AT_FDCWD), 0, 0}, trap, trap},
        {"renameat", SYS_renameat, {}, error(EPERM), error(EPERM)},
        {"ftruncate", SYS_ftruncate, {5, 0}, error(EPERM), error(EPERM)},
        {"close_range", 436, {3, ~0u, 0}, allow, allow},
        {"a thread", SYS_clone, {thread_flags}, allow, allow},
        {"a child process", SYS_clone, {SIGCHLD}, error(EPERM), error(EPERM)},
        {"a child process as the C library forks", SYS_clone, {CLONE_CHILD_CLEARTID | CLONE_CHILD_SETTID | SIGCHLD},
         error(EPERM), error(EPERM)},
        {"a thread in a new network namespace", SYS_clone, {thread_flags | CLONE_NEWNET}, error(EPERM), error(EPERM)},
        {"a thread in a new user namespace", SYS_clone, {thread_flags | CLONE_NEWUSER}, error(EPERM), error(EPERM)},
        {"clone3", 435, {}, error(ENOSYS), error(ENOSYS)},
        {"setsid", SYS_setsid, {}, error(EPERM), error(EPERM)},
        {"setpgid", SYS_setpgid, {0, 0}, error(EPERM), error(EPERM)},
        {"unshare", SYS_unshare, {CLONE_NEWUSER}, ends, ends},
        {"setns", SYS_setns, {5, 0}, ends, ends},
        {"execve", SYS_execve, {}, ends, ends},
        {"a signal to itself", SYS_kill, {self, SIGSEGV}, allow, allow},
        {"a signal to another process", SYS_kill, {other, SIGTERM}, ends, ends},
        {"a signal to another process, its number in the high half", SYS_kill, {(std::uint64_t(1) << 32) | self, SIGTERM},
         ends, ends},
        {"tgkill of itself", SYS_tgkill, {self, self, SIGABRT}, allow, allow},
        {"tgkill of another", SYS_tgkill, {other, other, SIGABRT}, ends, ends},
        {"tracing another", SYS_ptrace, {16, other}, ends, ends},
        {"its own limits", SYS_prlimit64, {0, RLIMIT_NOFILE, 0, 0}, allow, allow},
        {"its own limits, by number", SYS_prlimit64, {self, RLIMIT_NOFILE, 0, 0}, allow, allow},
        {"another's limits", SYS_prlimit64, {other, RLIMIT_FSIZE, 1, 0}, error(EPERM), error(EPERM)},
        {"another's processors", SYS_sched_setaffinity, {other, 128, 0}, error(EPERM), error(EPERM)},
        {"F_GETFL", SYS_fcntl, {3, F_GETFL}, allow, allow},
        {"F_SETFL without blocking", SYS_fcntl, {3, F_SETFL, O_NONBLOCK}, allow, allow},
        {"F_SETFL with O_ASYNC", SYS_fcntl, {3, F_SETFL, O_NONBLOCK | O_ASYNC}, error(EPERM), error(EPERM)},
        {"F_SETOWN", SYS_fcntl, {3, F_SETOWN, other}, error(EPERM), error(EPERM)},
        {"F_SETOWN_EX", SYS_fcntl, {3, F_SETOWN_EX, 0}, error(EPERM), error(EPERM)},
        {"F_SETSIG", SYS_fcntl, {3, F_SETSIG, SIGKILL}, error(EPERM), error(EPERM)},
        {"F_SETLK", SYS_fcntl, {3, F_SETLK, 0}, error(EPERM), error(EPERM)},
        {"F_OFD_SETLKW", SYS_fcntl, {3, F_OFD_SETLKW, 0}, error(EPERM), error(EPERM)},
        {"F_SETLEASE", SYS_fcntl, {3, F_SETLEASE, 0}, error(EPERM), error(EPERM)},
        {"F_DUPFD_CLOEXEC", SYS_fcntl, {3, F_DUPFD_CLOEXEC, 10}, allow, allow},
        {"flock", SYS_flock, {3, 2}, error(EPERM), error(EPERM)},
        {"whether a stream is a terminal", SYS_ioctl, {2, TCGETS}, allow, allow},
        {"how much a socket holds", SYS_ioctl, {3, FIONREAD}, allow, allow},
        {"a file's flags", SYS_ioctl, {3, FS_IOC_SETFLAGS}, error(ENOTTY), error(ENOTTY)},
        {"a signal through a descriptor", SYS_ioctl, {3, FIOASYNC}, error(ENOTTY), error(ENOTTY)},
        {"an allowed command with its high half set", SYS_ioctl, {2, (std::uint64_t(1) << 32) | TCGETS},
         error(ENOTTY), error(ENOTTY)},
        {"typing into the terminal", SYS_ioctl, {2, TIOCSTI}, ends, ends},
        {"an IPv4 socket", SYS_socket, {AF_INET, SOCK_STREAM, 0}, error(EACCES), allow},
        {"an IPv6 socket", SYS_socket, {AF_INET6, SOCK_DGRAM, 0}, error(EACCES), allow},
        {"routes, for name lookup", SYS_socket, {AF_NETLINK, SOCK_RAW, NETLINK_ROUTE}, error(EACCES), allow},
        {"netfilter", SYS_socket, {AF_NETLINK, SOCK_RAW, NETLINK_NETFILTER}, error(EACCES), error(EACCES)},
        {"a local socket", SYS_socket, {AF_UNIX, SOCK_STREAM, 0}, error(EACCES), error(EACCES)},
        {"packets", SYS_socket, {AF_PACKET, SOCK_RAW, 0}, error(EACCES), error(EACCES)},
        {"vsock", SYS_socket, {AF_VSOCK, SOCK_STREAM, 0}, error(EACCES), error(EACCES)},
        {"sethostname", SYS_sethostname, {0, 4}, error(EPERM), error(EPERM)},
        {"setuid", SYS_setuid, {0}, error(EPERM), error(EPERM)},
        {"capset", SYS_capset, {0, 0}, error(EPERM), error(EPERM)},
        {"bpf", SYS_bpf, {}, error(EPERM), error(EPERM)},
        {"mount", SYS_mount, {}, ends, ends},
        {"io_uring_setup", 425, {}, error(ENOSYS), error(ENOSYS)},
        {"pidfd_open", 434, {other, 0}, error(EPERM), error(EPERM)},
        {"getpid", SYS_getpid, {}, allow, allow},
        {"futex", SYS_futex, {0, 0, 0}, allow, allow},
#ifdef SYS_fork
        {"fork", SYS_fork, {}, error(EPERM), error(EPERM)},
        {"vfork", SYS_vfork, {}, error(EPERM), error(EPERM)},
#endif
#ifdef SYS_mmap
        {"mmap", SYS_mmap, {0, 4096, 3, 0x22}, allow, allow},
#endif
#ifdef SYS_open
        {"open for reading", SYS_open, {0, O_RDONLY}, allow, allow},
        {"open for writing", SYS_open, {0, O_RDWR}, trap, trap},
#endif
#ifdef SYS_fcntl64
        {"fcntl64 F_SETOWN", SYS_fcntl64, {3, F_SETOWN, other}, error(EPERM), error(EPERM)},
        {"fcntl64 F_SETLK64", SYS_fcntl64, {3, 13, 0}, error(EPERM), error(EPERM)},
        {"fcntl64 F_GETFL", SYS_fcntl64, {3, F_GETFL}, allow, allow},
#endif
#ifdef SYS_socketcall
        {"socketcall", SYS_socketcall, {1, 0}, error(ENOSYS), error(ENOSYS)},
#endif
    };
    // The program without the network and the one with it answer the same rows.
    for (const bool network : {false, true}) {
        const std::vector<sock_filter> program = platform::reader_filter(self, network);
        // BPF_MAXINSNS, 4096, is the most instructions the kernel takes in one classic filter.
        CHECK(!program.empty() && program.size() <= BPF_MAXINSNS, "a program within the kernel's size");
        for (const Row &row : rows) {
            // Zeroed so that the arguments a row leaves out, and the instruction pointer, are 0.
            seccomp_data call = {};
            call.nr = static_cast<int>(row.call);
            call.arch = architecture;
            for (std::size_t i = 0; i < row.arguments.size(); i++)
                call.args[i] = row.arguments[i];
            std::string failure;
            const std::uint32_t answer = run(program, call, &failure);
            const std::uint32_t expected = network ? row.network : row.local;
            // A row passes only when the run met no error and returned its answer; the message
            // shows both numbers and any error.
            CHECK(failure.empty() && answer == expected,
                  std::string(row.name) + (network ? " (with the network)" : "") + ": answered " +
                      std::to_string(answer) + ", not " + std::to_string(expected) + " " + failure);
        }
        // read under the other architecture's value must end the reader, whatever its number means
        // there.
        seccomp_data foreign = {};
        foreign.nr = SYS_read;
        foreign.arch = other_architecture;
        std::string failure;
        CHECK(run(program, foreign, &failure) == ends, "a call of another architecture ends the reader");
#if defined(__x86_64__)
        seccomp_data x32 = {};
        // The x32 bit set on read's number under this build's own architecture: such a call ends
        // the reader as well.
        x32.nr = SYS_read | 0x40000000;
        x32.arch = architecture;
        CHECK(run(program, x32, &failure) == ends, "an x32 call ends the reader");
#endif
    }
}

// Taking a filter, the kernel translates and compiles every instruction, then runs it for every call
// number of the architecture as far as it can without the arguments, to learn which calls it may allow
// unseen: a program that walked through every refusal cost 0.26 ms a reader, one of 502 instructions 0.08.
UNIT_TEST(filter_finds_each_call_within_a_short_path)
{
    // At most 32 instructions may run before an argument is loaded, for any call number.
    constexpr std::size_t longest_path = 32;
#if defined(__x86_64__)
    constexpr std::size_t most_instructions = 400;  // 502 and 525 when each condition was loaded alone
#elif defined(__aarch64__)
    constexpr std::size_t most_instructions = 350;  // 435 and 458
#else
    constexpr std::size_t most_instructions = 480;  // 619 and 642: 32-bit ARM refuses more calls
#endif
    for (const bool network : {false, true}) {
        const std::vector<sock_filter> program = platform::reader_filter(self, network);
        CHECK(program.size() <= most_instructions, "the program holds " + std::to_string(program.size()) +
                                                       " instructions" + (network ? " (with the network)" : ""));
        std::size_t longest = 0;
        // Every number below 1024 is run, defined or not. None may meet an error, and steps for
        // each is the path to its first argument load or to its answer.
        for (int number = 0; number < 1024; number++) {
            seccomp_data call = {};
            call.nr = number;
            call.arch = architecture;
            std::string failure;
            std::size_t steps = 0;
            // The answer goes unchecked here; only the path and any error count.
            run(program, call, &failure, &steps);
            CHECK(failure.empty(), "call " + std::to_string(number) + ": " + failure);
            longest = std::max(longest, steps);
        }
        CHECK(longest <= longest_path, "the longest path before the arguments is " + std::to_string(longest) +
                                           " instructions" + (network ? " (with the network)" : ""));
    }
}

// The program is made when vantrell is compiled; each reader writes in its own number, which is the only
// one that it may signal.
UNIT_TEST(filter_knows_each_reader_by_its_own_number)
{
    // self appears twice, so a filter for self is built again after one for 98765, and each of the
    // nine pairings of reader and target is checked.
    const pid_t readers[] = {self, 98765, self};
    for (const pid_t reader : readers) {
        const std::vector<sock_filter> program = platform::reader_filter(reader, false);
        for (const pid_t target : readers) {
            seccomp_data call = {};
            call.nr = SYS_kill;
            call.arch = architecture;
            call.args[0] = static_cast<std::uint64_t>(target);
            call.args[1] = SIGTERM;
            std::string failure;
            // Only the number a filter was built with may take SIGTERM; signalling any other ends
            // the reader.
            const std::uint32_t expected = target == reader ? allow : ends;
            CHECK(run(program, call, &failure) == expected,
                  "reader " + std::to_string(reader) + " signalling " + std::to_string(target) + " " + failure);
        }
    }
}
