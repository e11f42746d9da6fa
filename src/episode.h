// The download queue: one record per accepted feed item, in a singly
// linked list that the run driver owns for the whole run. A record is one
// allocation that holds its texts, each within its limit, and no more
// bytes than they take.
#ifndef WAVELOT_EPISODE_H
#define WAVELOT_EPISODE_H

#include <cstddef>
#include <cstdint>
#include <ctime>

constexpr std::size_t title_max = 255;
constexpr std::size_t url_max = 1024;
constexpr std::size_t tags_max = 255;

// Longer names are shortened so that name, name.part and name.info all
// stay within the 255-byte name limit of common file systems.
constexpr std::size_t filename_max = 250;
// A final extension up to this length survives the shortening.
constexpr std::size_t extension_keep_max = 16;

// The queue's ceiling for a run: far above a first run of 1,000 feeds with
// their whole back catalogues (some 300,000 episodes of a few hundred
// bytes each), and what bounds the queue's memory whatever the feeds say.
constexpr std::uint32_t queue_episodes_max = 1000000;
constexpr std::size_t queue_bytes_max = std::size_t{256} << 20;

struct episode {
    const char *title; // the texts, in the record's own allocation
    const char *url;
    const char *filename;
    const char *tags;
    std::time_t date; // 0: the item had no usable date
    std::int32_t length;
    episode *next;
};

struct episode_list {
    episode *head;
    episode *tail;
    std::uint32_t count;
    std::size_t bytes; // of all its records
    bool full;         // the ceiling was reached, and said so
};

void episode_list_init(episode_list *list);

// Copies every text; returns the new episode, or null after a warning
// when the URL or the title does not fit, or the queue is at its ceiling
// (said once).
episode *episode_list_append(episode_list *list, const char *title,
                             const char *url, std::int32_t length,
                             std::time_t date, const char *tags,
                             const char *filename);

void episode_list_free(episode_list *list);

#endif
