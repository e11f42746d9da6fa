// The unit tests' entry: started by a test as its parse server, the binary
// serves (with the tests' own bodies) before any test runs.
#include "parse_server.h"
#include "test_bodies.h"

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    parse_server_if_asked(argc, argv, test_bodies, test_body_count);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
