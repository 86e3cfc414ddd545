// SPDX-License-Identifier: Apache-2.0
// A fuzz target's input replay without libFuzzer: every file named, and
// every regular file of every folder named (in name order, so that each run
// goes the same way), handed once to LLVMFuzzerTestOneInput. Built with
// the compiler of any tree, it makes each target's kept inputs a
// regression test; a fault ends the process as it would end the fuzzer.
// Usage: TARGET_replay FILE_OR_FOLDER...
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    std::vector<fs::path> inputs;
    for (int i = 1; i < argc; ++i) {
        const fs::path arg(argv[i]);
        std::error_code ec;
        if (fs::is_directory(arg, ec)) {
            std::vector<fs::path> files;
            for (const fs::directory_entry& e : fs::directory_iterator(arg)) {
                if (e.is_regular_file()) files.push_back(e.path());
            }
            std::sort(files.begin(), files.end());
            inputs.insert(inputs.end(), files.begin(), files.end());
        } else if (fs::is_regular_file(arg, ec)) {
            inputs.push_back(arg);
        } else {
            std::cerr << "No input file or folder " << arg << ".\n";
            return 2;
        }
    }
    if (inputs.empty()) {
        std::cerr << "No inputs to replay.\n";
        return 2;
    }
    for (const fs::path& path : inputs) {
        std::ifstream in(path, std::ios::binary);
        const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                         std::istreambuf_iterator<char>()};
        if (!in.eof() && in.fail()) {
            std::cerr << "Cannot read " << path << ".\n";
            return 2;
        }
        // The name first: a fault's report then says which input it was.
        std::cout << path.filename().string() << std::endl;
        // libFuzzer hands its targets a buffer of the input's own size, so
        // a read past the end is found here as well.
        const std::vector<uint8_t> exact(bytes);
        LLVMFuzzerTestOneInput(exact.data(), exact.size());
    }
    std::cout << inputs.size() << " inputs replayed.\n";
    return 0;
}
