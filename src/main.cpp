#include "wavelot.h"

int main(int argc, char **argv)
{
    return wavelot_main(argc, argv);
}
