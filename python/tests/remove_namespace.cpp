// Removes every kernel object of one namespace, as the C++ tests' ScopedObjectNamespace
// does when it ends: the pytest runs call it for their own namespace when they finish.
#include <cstdio>

#include "shared_area.h"

int main(int argc, char **argv) {
    if (argc != 2 || argv[1][0] == '\0') {
        std::fprintf(stderr, "usage: %s NAMESPACE\n", argv[0]);
        return 2;
    }
    if (!kernel::SharedArea::removeNamespace(argv[1])) {
        std::fprintf(stderr, "could not remove every object of the namespace %s\n", argv[1]);
        return 1;
    }
    return 0;
}
