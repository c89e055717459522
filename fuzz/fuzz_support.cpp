// The fuzz targets' input reader and the trap that turns the stand-in's reports into crashes.
#include "fuzz_support.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/machine.h"

namespace fuzz {

Bytes Input::take(std::size_t count) {
    // Clamps the request to what is left, so a take never reads past the input: asking for 10
    // bytes with 4 left returns those 4 and leaves the reader empty.
    const std::size_t n = count < left() ? count : left();
    Bytes bytes(data_ + pos_, data_ + pos_ + n);
    pos_ += n;
    return bytes;
}

void trap_stand_in_reports() {
    // The static initializer installs the reporter once per process, however many inputs call
    // this.
    static const bool installed = [] {
        host::Machine::set_failure_reporter([](const std::string& message) {
            std::fprintf(stderr, "stand-in report: %s\n", message.c_str());
            std::abort();
        });
        return true;
    }();
    (void)installed;
}

void note(const char* format, ...) {
    // The environment is read only at the first call, so setting it later in the run has no
    // effect.
    static const bool verbose = std::getenv("FUZZ_VERBOSE") != nullptr;
    if (!verbose) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}

}  // namespace fuzz
