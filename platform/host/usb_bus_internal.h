// Shared inside the USB bus's own files.
#pragma once

#include <string>

#include "host/usb_bus.h"

namespace host {

// An endpoint address or other small value in hex for messages: "0x81".
std::string usb_hex(unsigned long value, int width = 2);

}  // namespace host
