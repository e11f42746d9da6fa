#include "document.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include <mrss.h>

namespace {

// The deepest element nesting of a document, or more: a malformed tag
// counts as opened, so the estimate errs on the high side.
int nesting_depth(std::string_view doc)
{
    int depth = 0, deepest = 0;
    std::size_t at = 0;
    auto skip_past = [&](std::string_view end) {
        std::size_t found = doc.find(end, at);
        at = found == std::string_view::npos ? doc.size() : found + end.size();
    };
    while ((at = doc.find('<', at)) != std::string_view::npos) {
        std::string_view rest(doc.data() + at, doc.size() - at);
        auto starts = [&](std::string_view prefix) {
            return rest.size() >= prefix.size() &&
                   std::memcmp(rest.data(), prefix.data(), prefix.size()) == 0;
        };
        if (starts("<!--")) {
            skip_past("-->");
        } else if (starts("<![CDATA[")) {
            skip_past("]]>");
        } else if (starts("<?")) {
            skip_past("?>");
        } else if (starts("<!")) {
            skip_past(">");
        } else if (starts("</")) {
            depth--;
            skip_past(">");
        } else {
            // Find the tag's end outside quoted values; a '<' first means
            // the tag never ended.
            std::size_t i = 1;
            char quote = 0;
            for (; i < rest.size(); i++) {
                char c = rest[i];
                if (quote != 0) {
                    if (c == quote)
                        quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '>' || c == '<') {
                    break;
                }
            }
            bool self_closing = i < rest.size() && rest[i] == '>' && rest[i - 1] == '/';
            if (!self_closing && ++depth > deepest)
                deepest = depth;
            at += i < rest.size() && rest[i] == '>' ? i + 1 : i;
        }
    }
    return deepest;
}

struct mrss_deleter {
    void operator()(mrss_t *feed) const { mrss_free(feed); }
};
using feed_ptr = std::unique_ptr<mrss_t, mrss_deleter>;

// A child's parsed document, which it does not free. Kept where a leak
// checker sees it, it is not taken for a leak.
mrss_t *volatile kept_tree = nullptr;

} // namespace

bool parse_document(const char *doc, std::size_t size, answer_sink *sink, bool keep_tree)
{
    // Warnings after the parse carry the system error number it left, as
    // they did when it ran in the process; the caller's own is kept.
    int saved = errno;
    errno = 0;
    int result = MRSS_ERR_PARSER;
    feed_ptr feed;
    if (nesting_depth(std::string_view(doc, size)) <= nesting_max) {
        mrss_t *parsed = nullptr;
        // libnxml reads the NUL after the document; it does not write to it.
        result = mrss_parse_buffer(const_cast<char *>(doc), size, &parsed);
        feed.reset(parsed);
    }
    int error = errno;
    bool written = answer_encode(sink, result, error, feed.get());
    if (keep_tree)
        kept_tree = feed.release();
    errno = saved;
    return written;
}
