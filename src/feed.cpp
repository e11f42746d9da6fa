#include "feed.h"

#include "date.h"
#include "diag.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>

#include <mrss.h>

namespace {

struct free_deleter {
    void operator()(char *p) const { std::free(p); }
};

constexpr std::int64_t seconds_per_day = 86400;

bool too_old(std::time_t now, std::time_t date, std::int32_t max_days)
{
    if (date == 0 || max_days == 0)
        return false;
    std::int64_t age = (static_cast<std::int64_t>(now) - static_cast<std::int64_t>(date)) /
                       seconds_per_day;
    return age > static_cast<std::int64_t>(max_days);
}

// An RSS 2.0 permalink guid is the item's web page, so the enclosure wins;
// the guid serves only items that carry no enclosure.
const char *download_url(const feed_item &item)
{
    if (item.enclosure_url != nullptr && item.enclosure_url[0] != '\0')
        return item.enclosure_url;
    if (item.guid != nullptr && item.guid_is_permalink && item.guid[0] != '\0')
        return item.guid;
    return nullptr;
}

// The text after the last '/' that is not the URL's first character, as a
// new string cut at its first '?'.
char *filename_from_url(const char *url)
{
    const char *start = url + 1;
    for (const char *slash; (slash = std::strchr(start, '/')) != nullptr;)
        start = slash + 1;
    char *name = strdup(start);
    if (name == nullptr)
        err(fatal_status(), "Memory allocation error");
    name[std::strcspn(name, "?")] = '\0';
    return name;
}

// Every category followed by ';' while there is room; at most 255 bytes.
void build_tags(answer_cursor categories, char (&tags)[tags_max + 1])
{
    std::memset(tags, 0, sizeof tags);
    std::size_t len = 0;
    for (const char *category; next_category(&categories, &category);) {
        if (category == nullptr || category[0] == '\0')
            continue;
        std::string_view text(category);
        std::size_t room = len < tags_max - 1 ? tags_max - 1 - len : 0;
        std::size_t n = text.size() < room ? text.size() : room;
        std::memcpy(tags + len, text.data(), n);
        len += n;
        if (len < tags_max)
            tags[len++] = ';';
    }
}

void queue_item(const feed_item &item, std::time_t date, episode_list *list)
{
    const char *url = download_url(item);
    if (url == nullptr) {
        warn("The item has no URL : %s", item.title ? item.title : "");
        return;
    }
    std::unique_ptr<char, free_deleter> filename(filename_from_url(url));
    char tags[tags_max + 1];
    build_tags(item.categories, tags);
    debug("   - URL %s\n", url);
    episode_list_append(list, item.title, url, item.enclosure_length, date, tags,
                        filename.get());
}

// The item walk of a parsed feed: every eligible item of an RSS 2.0 feed,
// aged against `now`, is appended to `list`. `line` names the feed in
// warnings.
void queue_feed_items(const feed_answer &feed, const char *line, std::time_t now,
                      episode_list *list, std::int32_t max_days)
{
    if (feed.error != 0)
        errno = feed.error; // later warnings carry it, as after a parse in the process
    answer_cursor items = feed.items;
    for (feed_item item; next_item(&items, &item);) {
        if (feed.version != MRSS_VERSION_2_0) {
            warn("The RSS is not in V2 : %s\n", line);
            continue;
        }
        std::time_t date = rfc822_to_time(item.pub_date);
        if (too_old(now, date, max_days))
            continue;
        queue_item(item, date, list);
    }
}

} // namespace

char *cut_line_end(char *line)
{
    line[std::strcspn(line, "\r\n")] = '\0';
    return line;
}

int scan_feed(char *line, const feed_outcome &feed, std::time_t now, episode_list *list,
              std::int32_t max_days)
{
    cut_line_end(line);
    debug("Parse feed %s\n", line);

    if (feed.fetch_error != 0) {
        errno = feed.fetch_error;
        warn("%s ", mrss_strerror(MRSS_ERR_DOWNLOAD));
        return 1;
    }
    if (feed.parse_result != MRSS_OK || feed.answer == nullptr) {
        errno = EBADMSG;
        warn("%s ", mrss_strerror(feed.parse_result != MRSS_OK
                                      ? static_cast<mrss_error_t>(feed.parse_result)
                                      : MRSS_ERR_PARSER));
        return 1;
    }
    queue_feed_items(*feed.answer, line, now, list, max_days);
    return 1;
}
