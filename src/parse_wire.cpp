/*
 * Builds and checks the hello that the parse server sends the run: a four-byte magic, the
 * program's build identity and whether the children's filter is in force. The identity is the
 * executable's GNU build id note, found by walking its program headers, or the version string
 * where the linker wrote none. hello_is_ours builds this build's own hello and compares the two,
 * so a server of another build never matches.
 */
#include "parse_wire.h"

#include "version.h"

#include <cstring>
#include <elf.h>
#include <link.h>

namespace {

constexpr char hello_magic[4] = {'w', 'l', 'h', '1'};

struct identity_search {
    unsigned char *out;
    std::size_t room;
    std::size_t size;
};

// The GNU build id note of the first object, the executable.
int find_build_id(dl_phdr_info *info, std::size_t, void *data)
{
    auto *search = static_cast<identity_search *>(data);
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_NOTE)
            continue;
        auto *at = reinterpret_cast<const unsigned char *>(info->dlpi_addr + ph.p_vaddr);
        const unsigned char *end = at + ph.p_memsz;
        while (at + sizeof(ElfW(Nhdr)) <= end) {
            auto *note = reinterpret_cast<const ElfW(Nhdr) *>(at);
            const unsigned char *name = at + sizeof *note;
            // A note's name and descriptor are each padded to four bytes: with a name size of 4
            // and a 20-byte id, the id starts 4 bytes after the header and the next note starts 20
            // bytes after that.
            const unsigned char *desc = name + ((note->n_namesz + 3) & ~3u);
            const unsigned char *next = desc + ((note->n_descsz + 3) & ~3u);
            // A note that runs past the segment ends this segment's walk rather than being read.
            if (next > end)
                break;
            if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 &&
                std::memcmp(name, "GNU", 4) == 0 && note->n_descsz <= search->room) {
                std::memcpy(search->out, desc, note->n_descsz);
                search->size = note->n_descsz;
                return 1;
            }
            at = next;
        }
    }
    // A nonzero return stops dl_iterate_phdr after the first object, so a shared library's build
    // id is never taken.
    return 1; // the executable alone
}

} // namespace

std::size_t build_identity(unsigned char *out, std::size_t room)
{
    identity_search search{out, room, 0};
    dl_iterate_phdr(find_build_id, &search);
    if (search.size > 0)
        return search.size;
    std::size_t n = std::strlen(WAVELOT_VERSION);
    // The version is cut to `room` and copied without its NUL; only its length is returned.
    n = n < room ? n : room;
    std::memcpy(out, WAVELOT_VERSION, n);
    return n;
}

parse_hello make_hello(bool child_filter)
{
    parse_hello hello{};
    std::memcpy(hello.magic, hello_magic, sizeof hello.magic);
    hello.identity_size =
        static_cast<std::uint32_t>(build_identity(hello.identity, sizeof hello.identity));
    hello.child_filter = child_filter ? 1 : 0;
    return hello;
}

bool hello_is_ours(const parse_hello &hello, std::size_t size)
{
    // The filter flag is left out of the comparison and only checked to be 0 or 1, so the false
    // passed here does not matter.
    parse_hello ours = make_hello(false);
    return size == sizeof hello && std::memcmp(hello.magic, hello_magic, sizeof hello.magic) == 0 &&
           hello.identity_size == ours.identity_size &&
           std::memcmp(hello.identity, ours.identity, ours.identity_size) == 0 &&
           hello.child_filter <= 1 && hello.unused[0] == 0 && hello.unused[1] == 0 &&
           hello.unused[2] == 0;
}
