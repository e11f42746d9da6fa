// What the run's filter and the parse server's share in writing their
// libseccomp rules.
#ifndef WAVELOT_SECCOMP_RULES_H
#define WAVELOT_SECCOMP_RULES_H

#include <seccomp.h>

// An argument compared with one value; the second datum is for masks.
constexpr scmp_arg_cmp compare(unsigned int arg, scmp_compare op, scmp_datum_t value)
{
    return scmp_arg_cmp{arg, op, value, 0};
}

#endif
