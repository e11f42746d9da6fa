// An episode's part file: name.part in the target directory, where the
// body goes until it is whole. It is locked against a second run working
// in the same directory, emptied, and written through a buffered stream
// that stops before the file system's free-space reserve.
#ifndef WAVELOT_PART_FILE_H
#define WAVELOT_PART_FILE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

// The free space an episode leaves on the file system that holds the
// target directory: the larger of a share of its size and a floor. Other
// programs keep room to work (a log, a mail spool, a package upgrade), and
// the file system keeps the room it needs to stay fast; 1% of a media card
// of 32 GB is 320 MiB, and no small file system gives up its last 64 MiB.
struct space_reserve {
    double share;
    std::uint64_t floor_bytes;
};
extern const space_reserve free_space_reserve;

struct part_file {
    int lock_fd = -1;            // holds the run's lock on it
    std::FILE *stream = nullptr; // on a duplicate of lock_fd: takes the body
    std::uint64_t unchecked = 0; // bytes taken since the free space was last looked at
    bool out_of_space = false;   // the transfer was stopped at the reserve

    part_file() = default;
    part_file(const part_file &) = delete;
    part_file &operator=(const part_file &) = delete;
    ~part_file();
};

enum class part_outcome {
    ready,       // open, locked and empty: the transfer may start
    in_progress, // another run holds it
    refused,     // its name, which the file system or the program refuses, or a link
                 // planted under it; errno says why
    failed,      // it could not be emptied; errno says why
    unwritable,  // the target directory takes no file at all; errno says why
};

// Opens, locks and empties `part_path`, the part file of the episode file
// `name` in `target_dir`. A name with a control character is refused; a
// link planted under the part file's name is not followed, and nothing is
// emptied before the lock is held.
part_outcome part_file_open(part_file *part, const char *part_path, const char *target_dir,
                            const char *name);

// libcurl's write callback: the user data is the part file. A short count
// ends the transfer: a failed write, or the free-space reserve reached.
std::size_t write_chunk(char *block, std::size_t size, std::size_t count, void *part);

// Flushes, syncs and closes the body's stream; false, with errno set,
// when it is not all on disk. The lock stays until the part file goes.
bool part_file_finish(part_file *part);

// Flushes, syncs and closes `stream`; false, with errno set, when what
// was written is not all on disk.
bool finish_stream(std::FILE *stream);

#endif
