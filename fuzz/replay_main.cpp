// Entry of a fuzz target outside libFuzzer: runs the target once over each file of the folders (and files) named,
// or writes the target's seeds into a folder (`--write-seeds DIR`).
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_support.h"

// Defined by the fuzz target linked with this file, so the same target runs under libFuzzer or
// here.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

int write_seeds(const fs::path& folder) {
    fs::create_directories(folder);
    int n = 0;
    for (const fuzz::Bytes& seed : fuzz::seeds()) {
        // Files are named seed-1, seed-2 and so on, in the order seeds() returns them; an existing
        // file of that name is overwritten.
        std::ofstream out(folder / ("seed-" + std::to_string(++n)), std::ios::binary);
        out.write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
    }
    std::printf("%d seeds written to %s\n", n, folder.c_str());
    return 0;
}

void replay(const fs::path& file, int& count) {
    std::ifstream in(file, std::ios::binary);
    // The extra parentheses keep this a variable rather than a function declaration; a file that
    // cannot be opened gives an empty input, which is still replayed.
    const fuzz::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::printf("replay %s (%zu bytes)\n", file.c_str(), bytes.size());
    // Flushed before the run, so the file's name is printed even when the target aborts on a
    // report.
    std::fflush(stdout);
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    ++count;
}

}  // namespace

int main(int argc, char** argv) {
    // Only this exact three-argument form writes seeds; anywhere else the flag is treated as a
    // path.
    if (argc == 3 && std::string(argv[1]) == "--write-seeds") return write_seeds(argv[2]);
    int count = 0;
    for (int i = 1; i < argc; ++i) {
        const fs::path path(argv[i]);
        if (!fs::is_directory(path)) {
            replay(path, count);
            continue;
        }
        std::vector<fs::path> files;
        // One level only, without recursion; sorting fixes the replay order, which the directory
        // listing leaves unspecified.
        for (const auto& entry : fs::directory_iterator(path))
            if (entry.is_regular_file() && entry.path().filename() != ".keep") files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        for (const fs::path& file : files) replay(file, count);
    }
    std::printf("%d inputs replayed\n", count);
    return 0;
}
