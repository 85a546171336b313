#include "game/startup.hpp"

#include <cstdlib>
#include <iostream>

int main() {
    const auto env = mivora::system_environment();
    auto state = mivora::start_up(env, std::cout);
    if (!state) {
        std::cerr << state.error() << '\n';
        return EXIT_FAILURE;
    }
    std::cout << "米沃拉   " << state->version << "   注意力训练工具\n";
    return EXIT_SUCCESS;
}
