// Does nothing, successfully.
#include "vemox.h"

int main(int, char**, char**)
{
    return 0;
}
