// A feed document parsed by libmrss, and its answer: what a parse child
// does with its document, and what the run does in its place where no
// child can be started.
#ifndef WAVELOT_DOCUMENT_H
#define WAVELOT_DOCUMENT_H

#include "answer.h"

#include <cstddef>

// libnxml's parser recurses once per element level with frames of some
// kilobytes: a document of a few thousand nested elements overflows the
// stack. Real feeds nest a dozen levels; a deeper document is refused
// before its parse, in a child and in the process alike.
constexpr int nesting_max = 256;

// Parses `doc` (`size` bytes, then a NUL that libnxml reads but does not
// write) and writes its answer to `sink`. With `keep_tree`, the parsed
// tree is not freed: a child that ends next need not spend the time.
// False when the sink failed.
bool parse_document(const char *doc, std::size_t size, answer_sink *sink, bool keep_tree);

#endif
