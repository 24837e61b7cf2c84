/*
 * Prints that this build has no Qt frame and exits with 0.
 */
#include <cstdio>
int main() {
    std::puts("dvrsalv: built without the Qt frame");
    return 0;
}
