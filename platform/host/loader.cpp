// The driver loader: dlopen of the image with its own symbols kept local, and the look-up of "DriverEntry".
#include "host/loader.h"

#include <dlfcn.h>

namespace host {

std::unique_ptr<LoadedImage> LoadedImage::open(const std::string& path, std::string& error) {
    dlerror();
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = dlerror();
        error = "cannot open driver image " + path + ": " + (reason != nullptr ? reason : "unknown error");
        return nullptr;
    }
    void* symbol = dlsym(handle, "DriverEntry");
    if (symbol == nullptr) {
        error = "driver image " + path + " exports no DriverEntry";
        dlclose(handle);
        return nullptr;
    }
    auto entry = reinterpret_cast<PDRIVER_INITIALIZE>(symbol);
    return std::unique_ptr<LoadedImage>(new LoadedImage(handle, entry, path));
}

LoadedImage::~LoadedImage() {
    if (handle_ != nullptr) dlclose(handle_);
}

}  // namespace host
