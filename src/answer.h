// What a parse child answers for its document: exactly what the scanner
// reads of the parsed feed. The child writes it; the run reads it as
// hostile input, since a hijacked child may write anything.
//
// The form, in native byte order (the child is this program):
//
//   header   "wla2", libmrss's result code (1 byte), the feed's version
//            (1 byte), the system error number the parse left (2 bytes,
//            0: none)
//   items    only when the result is 0, each:
//              title, pubDate, guid, enclosure URL: a text each
//              enclosure length: 4 bytes
//              categories: a text each, then the categories' end mark
//   trailer  the answer's end mark, then the number of items (4 bytes)
//
//   text     the absent mark; or the present mark (for a guid that is a
//            permalink, a mark of its own), its bytes and a NUL
//
// The trailer makes an answer cut short at any byte, even between two
// items, tell itself from a whole one.
#ifndef WAVELOT_ANSWER_H
#define WAVELOT_ANSWER_H

#include <cstddef>
#include <cstdint>

#include <mrss.h>

// Items in one answer at most: more than a child can parse within its CPU
// time (libmrss links each item by walking its list from the head; the
// figures are in bench/README.md). It bounds what one forged answer makes
// the run queue, where a 64 MiB document's answer could name millions.
constexpr std::uint32_t answer_items_max = 150000;

// A place in an answer and its end; every read through it is checked.
struct answer_cursor {
    const char *at;
    const char *end;
};

// One item, its texts inside the answer (null: the document had none).
struct feed_item {
    const char *title;
    const char *pub_date;
    const char *guid;
    bool guid_is_permalink;
    const char *enclosure_url;
    std::int32_t enclosure_length;
    answer_cursor categories; // read with next_category
};

// A checked answer of a document that parsed.
struct feed_answer {
    int version;         // libmrss's version of the document
    int error;           // the system error number the parse left, or 0
    answer_cursor items; // read with next_item
};

// Checks a whole answer of `size` bytes at `data`: true when it is well
// formed throughout, with libmrss's result code for the document in
// `*result` and, when that is 0, its items in `*out`.
bool answer_decode(const char *data, std::size_t size, int *result, feed_answer *out);

// The next item: true with `*item` filled and the cursor moved past it;
// false at the end of the items, or where they are malformed.
bool next_item(answer_cursor *items, feed_item *item);

// The next category of an item: true with its text (null when it has
// none); false at the end of the item's list, or where it is malformed.
bool next_category(answer_cursor *categories, const char **text);

// The largest answer a document of `size` bytes can have: entities may
// make a text longer than it stood in the document, but never this long.
std::size_t answer_limit(std::size_t size);

// Where an answer is written: to a descriptor, in blocks, or into memory
// that grows up to `limit` bytes.
struct answer_sink {
    int fd = -1; // or -1: into `data`
    char *data = nullptr;
    std::size_t size = 0;
    std::size_t capacity = 0;
    std::size_t limit = 0;
    bool failed = false;
    std::size_t used = 0;
    char block[64 * 1024];
};

// Writes the answer for libmrss's `result`, the system error number the
// parse left and, when the result is 0, the parsed `feed`. False when the
// sink failed (a closed pipe, the memory limit).
bool answer_encode(answer_sink *sink, int result, int error, const mrss_t *feed);

#endif
