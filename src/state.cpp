/*
 * Guards against a thread entering a slot it already holds, by ending the program, and starts the
 * app state's activity time.
 */
#include "src/state.hpp"

#include <chrono>
#include <exception>

namespace qf {

namespace state_detail {
namespace {
thread_local bool holding_slot = false;
}
void enter_slot() {
    if (holding_slot) std::terminate();
    holding_slot = true;
}
void leave_slot() noexcept { holding_slot = false; }
}  // namespace state_detail

std::int64_t system_now_unix() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// last_activity_ calls clock_, so the class must declare clock_ first.
AppState::AppState(std::filesystem::path dir, Clock clock)
    : data_dir(std::move(dir)), clock_(std::move(clock)), last_activity_(clock_()) {}

}  // namespace qf
