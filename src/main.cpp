#include "parse_server.h"
#include "wavelot.h"

int main(int argc, char **argv)
{
    // Started by a run as its parse server, the program serves and exits.
    parse_server_if_asked(argc, argv);
    return wavelot_main(argc, argv);
}
