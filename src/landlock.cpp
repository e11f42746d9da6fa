/*
 * Builds and applies Landlock restrictions through the raw system calls. landlock_start asks the
 * kernel for its ABI, capped by landlock_abi_max, and creates a ruleset whose handled rights and
 * attribute size match that ABI. landlock_allow then adds path rules to that ruleset's descriptor,
 * and landlock_enforce restricts the caller to it. The abi and handled_fs that start records
 * govern what later calls may grant, so start must come first. Each call puts errno back as it
 * found it.
 */
#include "landlock.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// Rights of later Landlock ABIs, for older kernel headers.
#ifndef LANDLOCK_ACCESS_FS_REFER
#define LANDLOCK_ACCESS_FS_REFER (1ULL << 13)
#endif
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_ACCESS_FS_IOCTL_DEV
#define LANDLOCK_ACCESS_FS_IOCTL_DEV (1ULL << 15)
#endif
#ifndef LANDLOCK_ACCESS_NET_BIND_TCP
#define LANDLOCK_ACCESS_NET_BIND_TCP (1ULL << 0)
#endif
#ifndef LANDLOCK_ACCESS_NET_CONNECT_TCP
#define LANDLOCK_ACCESS_NET_CONNECT_TCP (1ULL << 1)
#endif
#ifndef LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET
#define LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET (1ULL << 0)
#endif
#ifndef LANDLOCK_SCOPE_SIGNAL
#define LANDLOCK_SCOPE_SIGNAL (1ULL << 1)
#endif

// A default far above any ABI, so the cap binds only when a test lowers it.
int landlock_abi_max = 1 << 30;

namespace {

// The ruleset as the kernel reads it: older kernel headers know only its
// first field, and each ABI reads as much of it as it knows.
struct ruleset_attr {
    std::uint64_t handled_access_fs;
    std::uint64_t handled_access_net; // ABI 4
    std::uint64_t scoped;             // ABI 6
};

// A kernel of ABI 1 to 3 is given 8 bytes (file rights only), 4 and 5 get 16 (with network
// rights), 6 and later all 24 (with scopes): each kernel gets only the fields its ABI reads.
std::size_t ruleset_size(int abi)
{
    if (abi >= 6)
        return sizeof(ruleset_attr);
    return abi >= 4 ? 2 * sizeof(std::uint64_t) : sizeof(std::uint64_t);
}

// Every file right of the first ABI.
constexpr std::uint64_t first_abi_rights =
    LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE |
    LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
    LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
    LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
    LANDLOCK_ACCESS_FS_MAKE_SYM;

// Handled rights grow with the ABI: for example, ABI 3 adds refer and truncate but not device
// ioctls, which need ABI 5.
std::uint64_t file_rights(int abi)
{
    std::uint64_t rights = first_abi_rights;
    if (abi >= 2)
        rights |= LANDLOCK_ACCESS_FS_REFER; // links and renames across directories
    if (abi >= 3)
        rights |= LANDLOCK_ACCESS_FS_TRUNCATE;
    if (abi >= 5)
        rights |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
    return rights;
}

// Rights that a rule on a file (not a directory) may hold.
constexpr std::uint64_t file_only_rights = LANDLOCK_ACCESS_FS_EXECUTE |
                                           LANDLOCK_ACCESS_FS_WRITE_FILE |
                                           LANDLOCK_ACCESS_FS_READ_FILE |
                                           LANDLOCK_ACCESS_FS_TRUNCATE |
                                           LANDLOCK_ACCESS_FS_IOCTL_DEV;

} // namespace

landlock_ruleset::~landlock_ruleset()
{
    if (fd >= 0)
        close(fd);
}

int landlock_abi()
{
    long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    // Both an error (no Landlock here) and a zero answer count as no ABI.
    if (abi < 1)
        return 0;
    // A kernel at ABI 6 with the cap set to 3 gives 3, so an ABI-3 ruleset is built.
    return abi < landlock_abi_max ? static_cast<int>(abi) : landlock_abi_max;
}

std::uint64_t landlock_regular_files()
{
    return LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_MAKE_REG |
           LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_TRUNCATE;
}

landlock_outcome landlock_start(landlock_ruleset *rules, bool connects)
{
    // On a kernel without Landlock the probe fails and sets errno; the caller's errno must survive
    // that.
    int saved = errno;
    rules->abi = landlock_abi();
    if (rules->abi == 0) {
        errno = saved;
        return landlock_outcome::absent;
    }
    // Kept so that landlock_allow can drop any right the ruleset does not handle.
    rules->handled_fs = file_rights(rules->abi);
    ruleset_attr attr{};
    attr.handled_access_fs = rules->handled_fs;
    // No rule allows these: the run never listens, a process that makes
    // no transfer does not connect either.
    if (rules->abi >= 4)
        attr.handled_access_net =
            LANDLOCK_ACCESS_NET_BIND_TCP | (connects ? 0 : LANDLOCK_ACCESS_NET_CONNECT_TCP);
    if (rules->abi >= 6)
        attr.scoped = LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET | LANDLOCK_SCOPE_SIGNAL;
    rules->fd = static_cast<int>(
        syscall(SYS_landlock_create_ruleset, &attr, ruleset_size(rules->abi), 0));
    // The descriptor stays in the ruleset, and its destructor closes it.
    bool made = rules->fd >= 0;
    errno = saved;
    return made ? landlock_outcome::in_force : landlock_outcome::failed;
}

bool landlock_allow(landlock_ruleset *rules, const char *path, std::uint64_t rights)
{
    int saved = errno;
    // O_PATH only names the path for the rule and reads nothing. A path that cannot be opened is
    // treated as absent, not as a failure.
    int fd = open(path, O_PATH | O_CLOEXEC);
    if (fd < 0) {
        errno = saved;
        return true;
    }
    struct stat st;
    bool made = fstat(fd, &st) == 0;
    landlock_path_beneath_attr beneath{};
    // Rights the ruleset does not handle are dropped. On a non-directory only file rights remain,
    // so landlock_read on a file keeps just READ_FILE.
    beneath.allowed_access = rights & rules->handled_fs;
    if (made && !S_ISDIR(st.st_mode))
        beneath.allowed_access &= file_only_rights;
    beneath.parent_fd = fd;
    // A rule left with no rights is not added, and it still counts as made.
    made = made && (beneath.allowed_access == 0 ||
                    syscall(SYS_landlock_add_rule, rules->fd, LANDLOCK_RULE_PATH_BENEATH,
                            &beneath, 0) == 0);
    close(fd);
    errno = saved;
    return made;
}

landlock_outcome landlock_enforce(landlock_ruleset *rules)
{
    int saved = errno;
    // The kernel allows this only to a process with no_new_privs or the needed privilege;
    // jail_server sets no_new_privs before it comes here.
    bool made = syscall(SYS_landlock_restrict_self, rules->fd, 0) == 0;
    errno = saved;
    return made ? landlock_outcome::in_force : landlock_outcome::failed;
}

// ABI 2, for example, lacks the truncate right, the network rights and scopes, which gives 3
// names. ABI 0 gives only "Landlock", and at most 4 can apply, so 5 slots are enough.
int landlock_missing(int abi, const char **names, int room)
{
    const char *missing[5];
    int n = 0;
    if (abi == 0)
        missing[n++] = "Landlock";
    if (abi == 1)
        missing[n++] = "Landlock refer right";
    if (abi >= 1 && abi < 3)
        missing[n++] = "Landlock truncate right";
    if (abi >= 1 && abi < 4)
        missing[n++] = "Landlock network right";
    if (abi >= 1 && abi < 6)
        missing[n++] = "Landlock scopes";
    // Names past `room` are dropped without any sign.
    int given = n < room ? n : room;
    for (int i = 0; i < given; i++)
        names[i] = missing[i];
    return given;
}
