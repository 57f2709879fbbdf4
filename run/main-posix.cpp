#include "run/coordinator.h"

int main(int argc, char** argv) {
    return sonquill::run_program(std::vector<std::string>(argv, argv + argc));
}
