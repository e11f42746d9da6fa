// Landlock, for the run and for its parse server: a ruleset of the rights
// the kernel knows, paths that keep some of them, and the process
// restricted to it. Rights of later ABIs than the kernel's are left out,
// and what is left out can be named; a step that fails is told apart from
// a kernel that has no Landlock at all.
#ifndef WAVELOT_LANDLOCK_H
#define WAVELOT_LANDLOCK_H

#include <cstdint>

enum class landlock_outcome {
    in_force, // the process is restricted
    absent,   // the kernel offers no Landlock: nothing was changed
    failed,   // the kernel offers it, and a step failed
};

// Rights on files beneath a path, as a ruleset grants them.
constexpr std::uint64_t landlock_read = (1ULL << 2) | (1ULL << 3); // files, directories
constexpr std::uint64_t landlock_read_file = 1ULL << 2;

// A ruleset being built: the rights it handles at the ABI in use.
struct landlock_ruleset {
    int fd = -1;
    int abi = 0;
    std::uint64_t handled_fs = 0;

    landlock_ruleset() = default;
    landlock_ruleset(const landlock_ruleset &) = delete;
    landlock_ruleset &operator=(const landlock_ruleset &) = delete;
    ~landlock_ruleset();
};

// The ABI the kernel offers, at most `landlock_abi_max`; 0 for none.
int landlock_abi();
// A test seam: the highest ABI asked for, so that an older kernel's path
// is taken on a newer one.
extern int landlock_abi_max;

// Starts a ruleset that handles every file right the ABI knows (reading,
// writing, making every kind of file, running, truncating, device ioctls),
// TCP binding and, unless `connects`, TCP connecting, and scopes signals
// and abstract Unix sockets to the process's own domain. Nothing is
// allowed until rules say so.
landlock_outcome landlock_start(landlock_ruleset *rules, bool connects);

// Allows `rights` (of those handled) beneath `path`. A path that does not
// exist is no step that failed: it is not there to allow. Returns false
// when the kernel refused the rule.
bool landlock_allow(landlock_ruleset *rules, const char *path, std::uint64_t rights);

// Restricts the calling process (and what it starts) to the ruleset.
landlock_outcome landlock_enforce(landlock_ruleset *rules);

// Rights to make and change regular files beneath a directory: write,
// truncate, make, remove; no other kind of file is made there.
std::uint64_t landlock_regular_files();

// What the ABI in use lacks of what the run asks, for the -v line; up to
// `room` names into `names`, returns how many.
int landlock_missing(int abi, const char **names, int room);

#endif
