// Seeds for the answer fuzzer: the answers that parse children give for
// the feed documents named on the command line, written into a directory.
// They are our own seed documents: parsing them here is safe.
//   answer_seeds OUT_DIR FEED...
#include "answer.h"
#include "document.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: answer_seeds OUT_DIR FEED...\n");
        return 2;
    }
    for (int i = 2; i < argc; i++) {
        std::vector<char> doc;
        if (std::FILE *f = std::fopen(argv[i], "rb")) {
            char block[65536];
            std::size_t n;
            while ((n = std::fread(block, 1, sizeof block, f)) > 0)
                doc.insert(doc.end(), block, block + n);
            std::fclose(f);
        }
        std::size_t size = doc.size();
        doc.push_back('\0'); // as a fetched document ends
        // The same parse and answer as a child's.
        answer_sink sink;
        sink.limit = answer_limit(size);
        bool written = parse_document(doc.data(), size, &sink, false);
        const char *base = std::strrchr(argv[i], '/');
        std::string out = std::string(argv[1]) + "/" + (base ? base + 1 : argv[i]) + ".answer";
        if (std::FILE *f = std::fopen(out.c_str(), "wb")) {
            if (written && sink.size > 0)
                std::fwrite(sink.data, 1, sink.size, f);
            std::fclose(f);
        }
        std::free(sink.data);
    }
    return 0;
}
