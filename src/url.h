// URLs as libcurl reads them, so that the run can tell ahead what a
// transfer would do with one.
#ifndef WAVELOT_URL_H
#define WAVELOT_URL_H

#include <cstddef>

// Whether libcurl, given `url`, would fetch it over http or https: an
// episode's URL of any other protocol is refused before anything is made
// for it. libcurl's own reading: no scheme is http, unless the host name
// says otherwise ("ftp.", say). A URL it cannot read at all is left to it.
bool web_url(const char *url);

// The path of the file that libcurl opens for `url`, a file:// URL on this
// machine (file:///a, file://localhost/a, percent-encoded or not), into
// `path` (`room` bytes). False for any other URL, or a path that does not
// fit.
bool file_url_path(const char *url, char *path, std::size_t room);

#endif
