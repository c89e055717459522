// Test entry: platform rule violations become GoogleTest failures of the test that caused them.
#include <gtest/gtest.h>

#include "host/machine.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    host::Machine::set_failure_reporter([](const std::string& message) { ADD_FAILURE() << message; });
    return RUN_ALL_TESTS();
}
