/*
 * Parses a URL with libcurl's URL API and answers two questions from the parse: whether its scheme
 * is http or https, and which local path a file URL names. The parse always uses the same flags: a
 * scheme may be guessed, and schemes this libcurl does not support are accepted. A scoped parser
 * and a scoped holder of libcurl's text free what libcurl allocated on every return path.
 */
#include "url.h"

#include <cstring>
#include <strings.h>

#include <curl/curl.h>

namespace {

// A URL parsed as a transfer parses its URL.
struct parsed_url {
    CURLU *handle = curl_url();
    bool ok = handle != nullptr;

    explicit parsed_url(const char *url)
    {
        // Parsing runs only when the handle was made, so a failed allocation and a URL that does
        // not parse both leave ok false.
        ok = ok && curl_url_set(handle, CURLUPART_URL, url,
                                CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
    }
    ~parsed_url() { curl_url_cleanup(handle); }
    parsed_url(const parsed_url &) = delete;
    parsed_url &operator=(const parsed_url &) = delete;

    // A part, or null; freed with curl_free.
    char *get(CURLUPart part, unsigned flags = 0) const
    {
        char *text = nullptr;
        if (!ok || curl_url_get(handle, part, &text, flags) != CURLUE_OK)
            return nullptr;
        return text;
    }
};

struct curl_text {
    char *text;
    ~curl_text() { curl_free(text); }
};

} // namespace

bool web_url(const char *url)
{
    parsed_url parsed(url);
    curl_text scheme{parsed.get(CURLUPART_SCHEME)};
    // A null scheme comes only from a handle that was not made or a URL that did not parse, and
    // such a URL is answered true.
    if (scheme.text == nullptr)
        return true;
    return strcasecmp(scheme.text, "http") == 0 || strcasecmp(scheme.text, "https") == 0;
}

bool file_url_path(const char *url, char *path, std::size_t room)
{
    parsed_url parsed(url);
    curl_text scheme{parsed.get(CURLUPART_SCHEME)};
    if (scheme.text == nullptr || strcasecmp(scheme.text, "file") != 0)
        return false;
    curl_text decoded{parsed.get(CURLUPART_PATH, CURLU_URLDECODE)};
    // The path must fit together with its NUL. With room 4, "abc" is copied and "abcd" fails, so
    // strcpy never writes past room bytes.
    if (decoded.text == nullptr || std::strlen(decoded.text) >= room)
        return false;
    std::strcpy(path, decoded.text);
    return true;
}
