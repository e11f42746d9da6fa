// Seeds for the answer fuzzer: the answers that parse children give for
// the feed documents named on the command line, written into a directory.
// They are our own seed documents: parsing them here is safe.
//   answer_seeds OUT_DIR FEED...
#include "parse.h"

#include <cstdio>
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
        parse_job job;
        parse_in_process(&job, doc.data(), size); // the same answer a child gives
        const char *base = std::strrchr(argv[i], '/');
        std::string out = std::string(argv[1]) + "/" + (base ? base + 1 : argv[i]) + ".answer";
        if (std::FILE *f = std::fopen(out.c_str(), "wb")) {
            if (job.size > 0)
                std::fwrite(job.answer, 1, job.size, f);
            std::fclose(f);
        }
    }
    return 0;
}
