// The driver loader: opens a driver image (a shared object) and finds its exported "DriverEntry".
#pragma once

#include <memory>
#include <string>

#include "platform/io.h"

namespace host {

class LoadedImage {
public:
    // Null with `error` filled when the image cannot be opened or exports no "DriverEntry".
    static std::unique_ptr<LoadedImage> open(const std::string& path, std::string& error);
    ~LoadedImage();
    LoadedImage(const LoadedImage&) = delete;
    LoadedImage& operator=(const LoadedImage&) = delete;

    PDRIVER_INITIALIZE entry() const { return entry_; }
    const std::string& path() const { return path_; }

private:
    LoadedImage(void* handle, PDRIVER_INITIALIZE entry, std::string path)
        : handle_(handle), entry_(entry), path_(std::move(path)) {}
    void* handle_;
    PDRIVER_INITIALIZE entry_;
    std::string path_;
};

}  // namespace host
