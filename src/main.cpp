// The program: the application shell with the native core plugged in.
#include "base/memory.hpp"
#include "src/platform/platform.hpp"

int main() {
    qf::memory::tune_allocator();
    return qf::shell::run(qf::shell::core_program(qf::startup::default_vault_access()));
}
