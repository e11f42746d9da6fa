#include "download.h"

#include "clock.h"
#include "diag.h"
#include "part_file.h"
#include "transfer.h"
#include "transfer_options.h"
#include "url.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Path and suffix; target_path_max leaves room for the suffix, so this
// never cuts.
void add_suffix(char (&out)[path_buffer_size], const char *path, std::size_t len,
                const char (&suffix)[6])
{
    std::memcpy(out, path, len);
    std::memcpy(out + len, suffix, sizeof suffix);
}

// The progress line, shown only when standard error is a terminal, so that
// what cron, pipes and files receive stays exactly the messages.
struct progress_line {
    const char *name;
    double started;
    double last_shown;
    bool shown;
};

int show_progress(void *user, curl_off_t total, curl_off_t now)
{
    auto *p = static_cast<progress_line *>(user);
    double t = monotonic_seconds();
    if (p->shown && t - p->last_shown < 0.2 && !(total > 0 && now == total))
        return 0;
    p->last_shown = t;
    p->shown = true;
    double elapsed = t - p->started;
    double rate = elapsed > 0 ? static_cast<double>(now) / elapsed / 1024.0 : 0.0;
    std::fputs("\r\033[K", stderr);
    put_terminal_text(p->name, stderr); // a feed's name must not steer the terminal
    if (total > 0)
        std::fprintf(stderr, "  %lld of %lld bytes (%d%%)  %.1f KiB/s",
                     static_cast<long long>(now), static_cast<long long>(total),
                     static_cast<int>(now * 100 / total), rate);
    else
        std::fprintf(stderr, "  %lld bytes  %.1f KiB/s", static_cast<long long>(now), rate);
    return 0;
}

// Erases the line, so the messages that follow start on a clean one.
void end_progress(const progress_line &p)
{
    if (p.shown)
        std::fputs("\r\033[K", stderr);
}

// asctime's layout; asctime itself gives up on years past 9999.
void format_date(std::time_t date, char (&text)[64])
{
    static const char weekdays[][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char months[][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm local;
    if (localtime_r(&date, &local) == nullptr) {
        std::snprintf(text, sizeof text, "\n");
        return;
    }
    if (asctime_r(&local, text) != nullptr)
        return;
    std::snprintf(text, sizeof text, "%.3s %.3s%3d %.2d:%.2d:%.2d %lld\n",
                  weekdays[local.tm_wday % 7], months[local.tm_mon % 12], local.tm_mday,
                  local.tm_hour, local.tm_min, local.tm_sec, local.tm_year + 1900LL);
}

// Written and synced before the episode is moved into place, so that an
// episode never stands without its whole info file; what could not be
// written whole is removed, and the episode then goes without one.
void write_info_file(const episode *ep, const char *target_path)
{
    char info_path[path_buffer_size];
    add_suffix(info_path, target_path, std::strlen(target_path), ".info");
    // A link planted under the info file's name is not followed: it could
    // name any file of the user's.
    int fd = open(info_path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    std::FILE *info = fd >= 0 ? fdopen(fd, "w+") : nullptr;
    if (info == nullptr) {
        int saved = errno;
        if (fd >= 0) {
            close(fd);
            std::remove(info_path); // no empty info file beside the episode
        }
        errno = saved;
        warn("Can't create file %s\n", target_path);
        return;
    }
    char date_text[64];
    format_date(ep->date, date_text);
    int failure = 0;
    if (std::fprintf(info, "Filename : %s\nTitle : %s\nTags : %s\nDate : %s", ep->filename,
                     ep->title, ep->tags, date_text) < 0)
        failure = errno != 0 ? errno : EIO;
    if (!finish_stream(info) && failure == 0)
        failure = errno;
    if (failure != 0) {
        std::remove(info_path);
        errno = failure;
        warn("Can't write file : %s\n", info_path);
    }
}


// The part file for the transfer: ready, or the episode (or, where the
// directory takes no file at all, the run) ends here with its message.
bool prepare_part_file(part_file *part, const episode *ep, const char *part_path,
                       const char *target_dir)
{
    switch (part_file_open(part, part_path, target_dir, ep->filename)) {
    case part_outcome::ready:
        return true;
    case part_outcome::in_progress:
        debug("skip file (in progress) : %s\n", ep->url);
        return false;
    case part_outcome::refused:
        warn("Can't create file : %s\n", part_path);
        return false;
    case part_outcome::failed:
        warn("Can't write file : %s\n", part_path);
        return false;
    case part_outcome::unwritable:
        break;
    }
    err(fatal_status(), "Can't create file : %s\n", part_path);
}

// The transfer's end, as the user is told: a part file that holds nothing
// worth keeping (the disk was full) goes.
bool transfer_succeeded(CURLcode code, const transfer &download, const episode *ep,
                        part_file *part, const char *part_path)
{
    bool written = part_file_finish(part);
    int failure = errno;
    bool full = part->out_of_space || failure == ENOSPC || failure == EDQUOT;
    if (full && (code != CURLE_OK || !written))
        std::remove(part_path);
    if (code != CURLE_OK) {
        errno = part->out_of_space ? ENOSPC : download.guard.refused ? EACCES : failure;
        warn("Error %d downloading file : %s", static_cast<int>(code), ep->url);
        return false;
    }
    if (!written) {
        errno = failure;
        warn("Can't write file : %s\n", part_path);
        return false;
    }
    return true;
}

} // namespace

void download_episode(const episode *ep, const char *target_dir)
{
    char target_path[path_buffer_size];
    char part_path[path_buffer_size];

    int n = std::snprintf(target_path, sizeof target_path, "%s/%s", target_dir, ep->filename);
    if (n < 0 || static_cast<std::size_t>(n) > target_path_max)
        err(fatal_status(), "Filename is to long: %s\n", ep->filename);
    add_suffix(part_path, target_path, static_cast<std::size_t>(n), ".part");

    if (access(target_path, R_OK) == 0) {
        debug("skip file (exist) : %s\n", ep->url);
        return;
    }
    debug("downloading file : %s\n", ep->url);

    // What libcurl would refuse, or a transfer whose options could not all
    // be set, is refused before a part file is made for it.
    if (!web_url(ep->url)) {
        errno = EPROTONOSUPPORT;
        warn("Error %d downloading file : %s", static_cast<int>(CURLE_UNSUPPORTED_PROTOCOL),
             ep->url);
        return;
    }
    part_file part;
    transfer download;
    CURLcode code = transfer_init(&download)
                        ? set_episode_options(&download, ep->url, write_chunk, &part)
                        : CURLE_FAILED_INIT;
    if (code != CURLE_OK) {
        errno = transfer_error_number(code, 0);
        warn("Error %d downloading file : %s", static_cast<int>(code), ep->url);
        return;
    }
    progress_line progress{ep->filename, monotonic_seconds(), 0.0, false};
    if (isatty(STDERR_FILENO) == 1) {
        download.guard.progress = show_progress;
        download.guard.progress_data = &progress;
    }
    if (!prepare_part_file(&part, ep, part_path, target_dir))
        return;
    code = transfer_perform(&download);
    end_progress(progress);
    if (!transfer_succeeded(code, download, ep, &part, part_path))
        return;
    if (write_info)
        write_info_file(ep, target_path);
    if (std::rename(part_path, target_path) != 0)
        warn("Can't rename file from %s to %s", part_path, target_path);
}
