// Entry point of the program. The window is not built yet: for now this reports what exists.
#include <cstdio>

int main() {
    std::puts("Quillfern Vault: the native core and its tests are built; the application window is not yet part "
              "of this build.");
    return 0;
}
