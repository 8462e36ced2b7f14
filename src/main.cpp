// The program: the application shell with the native core plugged in.
#include "src/platform/program.hpp"

int main() {
    return qf::shell::run(qf::shell::core_program(qf::startup::default_vault_access()));
}
