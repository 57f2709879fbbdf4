// The test program's entry: like the program itself, it serves the worker role when started as a
// pool worker, so that tests can drive the pool in-process with limits of their own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run/worker_role.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    if (sonquill::is_worker_invocation(args)) {
        return sonquill::serve_worker_tasks(args);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
