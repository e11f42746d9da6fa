#include "wavelot.h"

#include "confine.h"
#include "diag.h"
#include "download.h"
#include "episode.h"
#include "list.h"
#include "parse.h"
#include "window.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <syslog.h>
#include <unistd.h>

std::int32_t write_info = 0; // declared with the downloader, which reads it

namespace {

// What the command line sets, besides the counters of -v, -l and -i.
struct run_settings {
    const char *list_path = nullptr;
    const char *target_dir = nullptr;
    std::int32_t max_days = 0;
};

[[noreturn]] void print_usage()
{
    std::puts("usage: wavelot  -c podcastlist.cfg -o /some/directory -d <number> [-hilv]\n");
    std::puts(" Options :");
    std::puts(" -c podcastlist.cfg : A plain filename containing the list of podcasts");
    std::puts(" -o /some/directory : The target directory where the files will be saved");
    std::puts(" -l : Set the log to be written in syslog, otherwise log are written to stderr");
    std::puts(" -i : Add an additional  .info file with information about the podcast");
    std::puts(" -d <number> : Set the maximum number of days a podcast can have to be download");
    std::puts(" -v : Verbose mode for debug ");
    std::puts(" --version : Print the version number ");
    std::exit(1);
}

[[noreturn]] void print_version()
{
    std::printf("wavelot %s, wrote by the wavelot developers\n", version_text);
    std::exit(0);
}

// Any of the standard descriptors that is closed is opened on /dev/null,
// so that none of the run's files (the list, an episode) ever sits on one:
// what is written to standard error, or inherited as it, stays harmless.
void open_standard_descriptors()
{
    for (int fd = 0; fd <= 2; fd++)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF &&
            open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY) != fd)
            std::exit(1);
}

// The options, acted on in the order they stand; the usage text, the
// version line and an inaccessible path end the run here.
run_settings read_options(int argc, char **argv)
{
    static const struct option long_options[] = {
        {"version", no_argument, nullptr, 0},
        {nullptr, 0, nullptr, 0},
    };
    run_settings settings;
    if (argc == 1)
        print_usage();

    int opt, index;
    while ((opt = getopt_long(argc, argv, "c:o:d:lhiv", long_options, &index)) != -1) {
        switch (opt) {
        case 'c':
            settings.list_path = optarg;
            if (access(settings.list_path, R_OK) != 0)
                err(1, "%s", settings.list_path);
            break;
        case 'o':
            settings.target_dir = optarg;
            if (access(settings.target_dir, R_OK | W_OK) != 0)
                err(1, "%s", settings.target_dir);
            break;
        case 'd':
            settings.max_days = std::atoi(optarg);
            break;
        case 'l':
            use_syslog++;
            break;
        case 'i':
            write_info++;
            break;
        case 'v':
            verbose++;
            break;
        case 0:
            if (std::strcmp(long_options[index].name, "version") == 0)
                print_version();
            break;
        case 'h':
        default:
            print_usage();
        }
    }
    if (settings.list_path == nullptr || settings.target_dir == nullptr)
        print_usage();
    return settings;
}

// The two phases: every feed of the list scanned, then every queued
// episode downloaded.
int run(const run_settings &settings)
{
    // A pipe that a server or a child closes costs that document, never
    // the run.
    std::signal(SIGPIPE, SIG_IGN);
    // Documents are parsed by children of a server started afresh from
    // this program's file, which only an unconfined run may start.
    parse_server_start();
    // The list is read whole first, so that the run knows every file it
    // will read before it confines itself; it stays open until the end.
    feed_list list;
    if (std::FILE *file = std::fopen(settings.list_path, "r"))
        list_read(&list, file);
    // The system log's socket, before no new one may be made.
    if (use_syslog)
        openlog(nullptr, LOG_NDELAY, LOG_USER);
    // Feeds are hostile input: from here on, the run reaches only what it
    // needs.
    confine(settings.target_dir, &list);

    episode_list queue;
    episode_list_init(&queue);
    scan_list(&list, &queue, settings.max_days);

    for (const episode *ep = queue.head; ep != nullptr; ep = ep->next)
        download_episode(ep, settings.target_dir);

    episode_list_free(&queue);
    return 0;
}

} // namespace

int wavelot_main(int argc, char **argv)
{
    open_standard_descriptors();
    return run(read_options(argc, argv));
}
