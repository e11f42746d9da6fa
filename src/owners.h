// Owners of the system's handles: each is released once, on every path.
#ifndef WAVELOT_OWNERS_H
#define WAVELOT_OWNERS_H

#include <seccomp.h>
#include <unistd.h>

struct fd_owner {
    int fd;

    explicit fd_owner(int owned = -1) : fd(owned) {}
    fd_owner(const fd_owner &) = delete;
    fd_owner &operator=(const fd_owner &) = delete;
    ~fd_owner()
    {
        if (fd >= 0)
            close(fd);
    }
    // The descriptor, no longer owned.
    int release()
    {
        int owned = fd;
        fd = -1;
        return owned;
    }
};

// A libseccomp filter being built.
struct filter_owner {
    scmp_filter_ctx ctx;

    explicit filter_owner(scmp_filter_ctx owned) : ctx(owned) {}
    filter_owner(const filter_owner &) = delete;
    filter_owner &operator=(const filter_owner &) = delete;
    ~filter_owner()
    {
        if (ctx != nullptr)
            seccomp_release(ctx);
    }
};

#endif
