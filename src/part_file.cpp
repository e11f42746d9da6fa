#include "part_file.h"

#include "diag.h"
#include "transfer_options.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

const space_reserve free_space_reserve = {0.01, std::uint64_t{64} << 20};

namespace {

// One part file is open at a time, so one static buffer serves them all.
char part_buffer[receive_buffer_bytes];

// The free space is looked at again after this much of a body: between two
// looks, at most this much and the stream's buffer reach the disk.
constexpr std::uint64_t space_check_bytes = 1 << 20;

// False when another run holds the part file, or has just moved it into
// place: the path then names another file than the one we opened.
bool lock_part_file(int fd, const char *part_path)
{
    if (flock(fd, LOCK_EX | LOCK_NB) != 0)
        return errno != EWOULDBLOCK; // file systems without locks: go on
    struct stat opened, named;
    if (fstat(fd, &opened) != 0 || stat(part_path, &named) != 0)
        return false;
    return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// Whether `dir` takes a file of a plain name: if it does, a part file
// refused there was refused for its name. The plain file goes at once.
bool takes_plain_names(const char *dir)
{
    char probe[64];
    std::snprintf(probe, sizeof probe, ".wavelot-%ld", static_cast<long>(getpid()));
    int dfd = open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0)
        return false;
    int fd = openat(dfd, probe, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    bool takes = fd >= 0 || errno == EEXIST;
    if (fd >= 0) {
        close(fd);
        unlinkat(dfd, probe, 0);
    }
    close(dfd);
    return takes;
}

// Whether the file system keeps its reserve after this much more body,
// and what the stream still buffers, reach it. Where it cannot be told
// (no size, as some network and FUSE file systems say), it is not held.
bool keeps_reserve(int fd, std::uint64_t more)
{
    struct statvfs fs;
    if (fstatvfs(fd, &fs) != 0 || fs.f_blocks == 0 || fs.f_frsize == 0)
        return true;
    std::uint64_t size = static_cast<std::uint64_t>(fs.f_blocks) * fs.f_frsize;
    std::uint64_t free = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
    auto share = static_cast<std::uint64_t>(static_cast<double>(size) * free_space_reserve.share);
    std::uint64_t reserve = share > free_space_reserve.floor_bytes ? share
                                                                    : free_space_reserve.floor_bytes;
    return free >= reserve + more + sizeof part_buffer;
}

} // namespace

part_file::~part_file()
{
    if (stream != nullptr)
        std::fclose(stream);
    if (lock_fd >= 0)
        close(lock_fd);
}

part_outcome part_file_open(part_file *part, const char *part_path, const char *target_dir,
                            const char *name)
{
    // A control character in a file name would reach every listing of the
    // directory, and no user could type the name.
    if (has_control_character(name)) {
        errno = EINVAL;
        return part_outcome::refused;
    }
    // Not truncated yet: another run may be writing it. Nor followed if it
    // is a link, which would have us empty whatever file it names.
    part->lock_fd = open(part_path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (part->lock_fd < 0) {
        // File systems refuse a name each in their words (vfat and exFAT
        // EINVAL, others EILSEQ or ENAMETOOLONG, FUSE ones EPERM or EIO),
        // and a link planted under it says ELOOP: the directory, asked for
        // a plain name, tells such a name from a directory that takes none.
        int error = errno;
        bool refused = takes_plain_names(target_dir);
        errno = error;
        return refused ? part_outcome::refused : part_outcome::unwritable;
    }
    if (!lock_part_file(part->lock_fd, part_path))
        return part_outcome::in_progress;
    if (ftruncate(part->lock_fd, 0) != 0)
        return part_outcome::failed;
    int stream_fd = dup(part->lock_fd);
    if (stream_fd < 0 || (part->stream = fdopen(stream_fd, "w")) == nullptr) {
        int error = errno;
        if (stream_fd >= 0)
            close(stream_fd);
        errno = error;
        return part_outcome::unwritable;
    }
    std::setvbuf(part->stream, part_buffer, _IOFBF, sizeof part_buffer);
    part->unchecked = space_check_bytes; // the first block looks at once
    return part_outcome::ready;
}

std::size_t write_chunk(char *block, std::size_t size, std::size_t count, void *user)
{
    auto *part = static_cast<part_file *>(user);
    std::uint64_t bytes = static_cast<std::uint64_t>(size) * count;
    if (part->unchecked + bytes >= space_check_bytes) {
        if (!keeps_reserve(part->lock_fd, space_check_bytes + bytes)) {
            part->out_of_space = true;
            return 0;
        }
        part->unchecked = 0;
    }
    part->unchecked += bytes;
    return std::fwrite(block, size, count, part->stream);
}

bool part_file_finish(part_file *part)
{
    std::FILE *stream = part->stream;
    part->stream = nullptr;
    return finish_stream(stream);
}

bool finish_stream(std::FILE *stream)
{
    int failure = 0;
    if (std::fflush(stream) != 0 || std::ferror(stream))
        failure = errno != 0 ? errno : EIO;
    if (failure == 0 && fsync(fileno(stream)) != 0)
        failure = errno;
    if (std::fclose(stream) != 0 && failure == 0)
        failure = errno;
    errno = failure;
    return failure == 0;
}
