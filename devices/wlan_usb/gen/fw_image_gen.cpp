// Writes the synthetic firmware image as a C++ source and header for the wireless driver's built-in image.
#include <cstdio>
#include <fstream>
#include <string>

#include "devices/wlan_usb/fw_image.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <source.cpp> <header.h>\n", argv[0]);
        return 2;
    }
    const std::vector<std::uint8_t> image = wlan_usb::make_firmware_image();
    std::ofstream header(argv[2]);
    header << "// The firmware image built into the wireless driver (generated: synthetic blocks in the download "
              "format).\n#pragma once\n\n#include <cstddef>\n\n"
              "extern const unsigned char wlan_fw_builtin_image[];\n"
              "extern const std::size_t wlan_fw_builtin_image_length;\n";
    std::ofstream source(argv[1]);
    source << "// The firmware image built into the wireless driver (generated; do not edit).\n"
              "#include \"wlan_fw_image.h\"\n\n"
              "const std::size_t wlan_fw_builtin_image_length = "
           << image.size() << ";\nalignas(8) const unsigned char wlan_fw_builtin_image[" << image.size() << "] = {\n";
    static const char digits[] = "0123456789abcdef";
    std::string line;
    for (std::size_t i = 0; i < image.size(); ++i) {
        line += "0x";
        line += digits[image[i] >> 4];
        line += digits[image[i] & 0xF];
        line += ',';
        if (i % 24 == 23 || i + 1 == image.size()) {
            source << line << '\n';
            line.clear();
        }
    }
    source << "};\n";
    return header && source ? 0 : 1;
}
