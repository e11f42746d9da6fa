/*
 * Writes and reads the binary answer a parse child sends for one feed. answer_encode walks
 * libmrss's item list and pushes the header, items and trailer through put. put stages bytes in
 * the sink's 64 KiB block, and flush sends each full block to a descriptor or appends it to
 * growing memory. answer_decode checks the header and trailer, then walks every item once with
 * next_item on a copy of the cursor. The caller's later next_item and next_category calls
 * therefore repeat only reads already checked. Once the sink fails, every later write is skipped,
 * and the failure is reported at the end.
 */
#include "answer.h"

#include "buffer.h"

#include <cstring>
#include <unistd.h>

#include <cerrno>

namespace {

constexpr char answer_magic[4] = {'w', 'l', 'a', '2'};
// Eight bytes: the four of the magic, then the result, the version and the two-byte error at
// offsets 4, 5 and 6.
constexpr std::size_t header_size = sizeof answer_magic + 4;
// The answer_end mark and the 32-bit item count: five bytes.
constexpr std::size_t trailer_size = 1 + sizeof(std::uint32_t);

enum mark : unsigned char {
    text_absent = 0,
    text_present = 1,
    text_permalink = 2, // a guid only
    categories_end = 3,
    answer_end = 4,
};

// answer_decode refuses a result code, version or error number above these bounds.
constexpr int last_result = MRSS_ERR_DATA;
constexpr int last_version = MRSS_VERSION_ATOM_1_0;
constexpr int last_error = 4095; // the kernel's error numbers are below this

// ---- Writing.

bool write_all(int fd, const char *data, std::size_t size)
{
    // A write interrupted by a signal is retried, and a short write continues from where it
    // stopped; a write of 0 bytes counts as failure, so the loop cannot spin.
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void flush(answer_sink *s)
{
    if (s->failed || s->used == 0)
        return;
    // A descriptor takes the block at once; otherwise the block is appended to data, which grows
    // only within limit, and a refused growth marks the sink failed.
    if (s->fd >= 0) {
        s->failed = !write_all(s->fd, s->block, s->used);
    } else if (buffer_grow(&s->data, &s->capacity, s->size + s->used, s->limit)) {
        std::memcpy(s->data + s->size, s->block, s->used);
        s->size += s->used;
    } else {
        s->failed = true;
    }
    // The block is emptied even on failure; put stops anyway once failed is set.
    s->used = 0;
}

void put(answer_sink *s, const void *data, std::size_t size)
{
    auto *bytes = static_cast<const char *>(data);
    while (size > 0 && !s->failed) {
        // A block is flushed only when full, so the last partial block waits for answer_encode's
        // final flush.
        if (s->used == sizeof s->block)
            flush(s);
        // With 65000 bytes used and 2000 to put, 536 fill the block; it is flushed, and the other
        // 1464 start a fresh one.
        std::size_t n = sizeof s->block - s->used;
        if (n > size)
            n = size;
        std::memcpy(s->block + s->used, bytes, n);
        s->used += n;
        bytes += n;
        size -= n;
    }
}

void put_mark(answer_sink *s, mark m)
{
    unsigned char byte = m;
    put(s, &byte, 1);
}

void put_text(answer_sink *s, const char *text, mark present = text_present)
{
    if (text == nullptr) {
        put_mark(s, text_absent);
        return;
    }
    put_mark(s, present);
    // The NUL is written too, so the reader finds the text's end with memchr and points into the
    // answer itself.
    put(s, text, std::strlen(text) + 1);
}

// ---- Reading.

bool read_mark(answer_cursor *c, unsigned char *m)
{
    if (c->at >= c->end)
        return false;
    *m = static_cast<unsigned char>(*c->at++);
    return true;
}

// A text: absent, or bytes up to a NUL within the answer.
bool read_text(answer_cursor *c, const char **text, bool *permalink = nullptr)
{
    unsigned char m;
    if (!read_mark(c, &m))
        return false;
    if (m == text_absent) {
        *text = nullptr;
        return true;
    }
    // A permalink mark is accepted only where the caller asks for it, as for the guid; anywhere
    // else it makes the answer malformed.
    if (m != text_present && !(m == text_permalink && permalink != nullptr))
        return false;
    // A text with no NUL before the cursor's end is malformed, so no text read here runs past the
    // answer.
    const void *nul = std::memchr(c->at, '\0', static_cast<std::size_t>(c->end - c->at));
    if (nul == nullptr)
        return false;
    *text = c->at;
    c->at = static_cast<const char *>(nul) + 1;
    if (permalink != nullptr)
        *permalink = m == text_permalink;
    return true;
}

// The next category: 1 with its text, 0 past the end of the item's list,
// -1 where the answer is malformed.
int read_category(answer_cursor *c, const char **text)
{
    if (c->at >= c->end)
        return -1;
    // The end mark is peeked without reading a text; any other byte is taken as a category's text
    // mark, the absent one included.
    if (static_cast<unsigned char>(*c->at) == categories_end) {
        c->at++;
        return 0;
    }
    return read_text(c, text) ? 1 : -1;
}

// Past the categories of an item, checking each.
bool skip_categories(answer_cursor *c)
{
    const char *text;
    int read;
    while ((read = read_category(c, &text)) == 1) {
    }
    return read == 0;
}

} // namespace

bool answer_encode(answer_sink *s, int result, int error, const mrss_t *feed)
{
    unsigned char head[header_size] = {};
    std::memcpy(head, answer_magic, sizeof answer_magic);
    head[4] = static_cast<unsigned char>(result);
    // For a failed parse the version byte is 0; decode uses it only when the result is 0.
    head[5] = result == MRSS_OK && feed != nullptr ? static_cast<unsigned char>(feed->version) : 0;
    // An error number outside 1 to 4095 is written as 0, so it fits two bytes and passes decode's
    // bound.
    std::uint16_t left = error > 0 && error <= last_error ? static_cast<std::uint16_t>(error) : 0;
    std::memcpy(head + 6, &left, sizeof left);
    put(s, head, sizeof head);
    std::uint32_t count = 0;
    if (result == MRSS_OK && feed != nullptr) {
        // count grows in the loop's step, so it equals the number of items written and goes into
        // the trailer.
        for (const mrss_item_t *item = feed->item; item != nullptr; item = item->next, count++) {
            put_text(s, item->title);
            put_text(s, item->pubDate);
            put_text(s, item->guid, item->guid_isPermaLink != 0 ? text_permalink : text_present);
            put_text(s, item->enclosure_url);
            std::int32_t length = item->enclosure_length;
            // The length is written raw, in native order: four bytes with no mark.
            put(s, &length, sizeof length);
            for (const mrss_category_t *c = item->category; c != nullptr; c = c->next)
                put_text(s, c->category);
            put_mark(s, categories_end);
        }
    }
    put_mark(s, answer_end);
    put(s, &count, sizeof count);
    // The last partial block, which holds the trailer, leaves the sink only here.
    flush(s);
    return !s->failed;
}

std::size_t answer_limit(std::size_t size)
{
    // For a 1 MiB document: 65536 + 2097152 = 2162688 bytes.
    return 64 * 1024 + 2 * size;
}

bool answer_decode(const char *data, std::size_t size, int *result, feed_answer *out)
{
    // Anything shorter than a header and a trailer (13 bytes) cannot be a whole answer.
    if (data == nullptr || size < header_size + trailer_size ||
        std::memcmp(data, answer_magic, sizeof answer_magic) != 0)
        return false;
    int code = static_cast<unsigned char>(data[4]);
    int version = static_cast<unsigned char>(data[5]);
    std::uint16_t error;
    std::memcpy(&error, data + 6, sizeof error);
    const char *trailer = data + size - trailer_size;
    std::uint32_t count;
    std::memcpy(&count, trailer + 1, sizeof count);
    if (code > last_result || version > last_version || error > last_error ||
        static_cast<unsigned char>(*trailer) != answer_end || count > answer_items_max)
        return false;
    answer_cursor items{data + header_size, trailer};
    // A failed parse carries no items: its answer must be exactly a header and a trailer with a
    // zero count.
    if (code != MRSS_OK) {
        *result = code;
        return items.at == items.end && count == 0;
    }
    answer_cursor check = items;
    feed_item item;
    std::uint32_t seen = 0;
    // Stopping after count plus one items bounds the walk to at most 150001 items, however many
    // the bytes hold.
    while (seen <= count && next_item(&check, &item))
        seen++;
    // The bytes and the count must agree: leftover bytes, or a different number of items, make the
    // answer malformed.
    if (check.at != check.end || seen != count)
        return false;
    *result = MRSS_OK;
    out->version = version;
    out->error = error;
    out->items = items;
    return true;
}

bool next_item(answer_cursor *c, feed_item *item)
{
    if (c->at >= c->end)
        return false;
    // Reads go through a copy, so a malformed item leaves the caller's cursor where it was.
    answer_cursor at = *c;
    if (!read_text(&at, &item->title) || !read_text(&at, &item->pub_date) ||
        !read_text(&at, &item->guid, &item->guid_is_permalink) ||
        !read_text(&at, &item->enclosure_url) ||
        static_cast<std::size_t>(at.end - at.at) < sizeof item->enclosure_length)
        return false;
    std::memcpy(&item->enclosure_length, at.at, sizeof item->enclosure_length);
    at.at += sizeof item->enclosure_length;
    // The cursor runs to the answer's end, not the item's; next_category stops at the
    // categories_end mark.
    item->categories = at;
    // The next item starts past the categories.
    if (!skip_categories(&at))
        return false;
    c->at = at.at;
    return true;
}

bool next_category(answer_cursor *c, const char **text)
{
    // The list's end and malformed bytes both give false; in an answer that answer_decode
    // accepted, only the end can occur.
    return read_category(c, text) == 1;
}
