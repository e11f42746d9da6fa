#include "episode.h"

#include "diag.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

void episode_list_init(episode_list *list)
{
    list->head = nullptr;
    list->tail = nullptr;
    list->count = 0;
    list->bytes = 0;
    list->full = false;
}

namespace {

bool is_utf8_continuation(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Cut position at or before `cut` that does not split a UTF-8 sequence.
// Sequences are at most four bytes, so we back off at most three; a longer
// run of continuation bytes is not UTF-8 and is cut where it stands.
std::size_t utf8_boundary(std::string_view s, std::size_t cut)
{
    std::size_t c = cut;
    for (int back = 0; back < 3 && c > 0 && is_utf8_continuation(s[c]); back++)
        c--;
    return is_utf8_continuation(s[c]) ? cut : c;
}

// A file name as the queue keeps it: a name longer than filename_max keeps
// its extension (when short) and loses the end of the part before it.
// Deterministic, so a later run cuts the same URL to the same name and its
// skip test still finds the file.
struct stored_name {
    std::string_view stem;
    std::string_view extension;
    std::size_t size() const { return stem.size() + extension.size(); }
};

stored_name store_filename(std::string_view name)
{
    if (name.size() <= filename_max)
        return {name, {}};
    std::string_view ext;
    std::size_t dot = name.rfind('.');
    if (dot != std::string_view::npos && name.size() - dot <= extension_keep_max)
        ext = std::string_view(name.data() + dot, name.size() - dot);
    return {std::string_view(name.data(), utf8_boundary(name, filename_max - ext.size())), ext};
}

// Copies `text` and its NUL to `at`; returns the copy and moves `at` past it.
const char *place(char *&at, std::string_view text, std::string_view more = {})
{
    char *copy = at;
    std::memcpy(at, text.data(), text.size());
    if (!more.empty())
        std::memcpy(at + text.size(), more.data(), more.size());
    at += text.size() + more.size();
    *at++ = '\0';
    return copy;
}

// The queue is at its ceiling: said once, with the first item it refuses.
bool at_ceiling(episode_list *list, std::size_t bytes, const char *url)
{
    if (list->count < queue_episodes_max && bytes <= queue_bytes_max - list->bytes)
        return false;
    if (!list->full) {
        list->full = true;
        errno = ENOBUFS;
        warn("The queue is full : %s", url);
    }
    return true;
}

} // namespace

episode *episode_list_append(episode_list *list, const char *title,
                             const char *url, std::int32_t length,
                             std::time_t date, const char *tags,
                             const char *filename)
{
    std::string_view url_text(url);
    if (url_text.size() > url_max) {
        warn("The URL string is too long : %s", url);
        return nullptr;
    }
    std::string_view title_text(title ? title : "");
    if (title_text.size() > title_max) {
        warn("The title  string is too long : %s", url);
        return nullptr;
    }
    // The tags are bounded by the scanner; the copy is bounded anyway.
    std::string_view tags_text(tags);
    if (tags_text.size() > tags_max)
        tags_text.remove_suffix(tags_text.size() - tags_max);
    stored_name name = store_filename(filename);

    std::size_t bytes = sizeof(episode) + url_text.size() + title_text.size() + tags_text.size() +
                        name.size() + 4;
    if (at_ceiling(list, bytes, url))
        return nullptr;
    auto *ep = static_cast<episode *>(std::malloc(bytes));
    if (ep == nullptr)
        err(fatal_status(), "Memory allocation error");

    ep->next = nullptr;
    ep->date = date;
    ep->length = length;
    char *at = reinterpret_cast<char *>(ep + 1);
    ep->url = place(at, url_text);
    ep->title = place(at, title_text);
    ep->tags = place(at, tags_text);
    ep->filename = place(at, name.stem, name.extension);

    if (list->tail != nullptr)
        list->tail->next = ep;
    if (list->head == nullptr)
        list->head = ep;
    list->count++;
    list->bytes += bytes;
    list->tail = ep;
    return ep;
}

void episode_list_free(episode_list *list)
{
    episode *ep = list->head;
    while (ep != nullptr) {
        episode *next = ep->next;
        std::free(ep);
        ep = next;
    }
    episode_list_init(list);
}
