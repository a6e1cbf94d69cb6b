// Writes every changed buffer to its disk.
#include "vemox.h"

int main(int, char**, char**)
{
    sync();
    return 0;
}
