// Helpers for the simulator's tests: a private temporary folder that is also
// the drive root, a freshly loaded copy of a simulator library, and files.
#pragma once

#include <dlfcn.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "vendor-sim/jl_sim.h"

namespace tolk::sim_testing {

inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_text(const std::filesystem::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// A temporary folder of its own; TOLK_DRIVES points at its "drives" folder.
class TempDrives {
public:
    TempDrives()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "tolk-sim-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        folder_ = pattern;
        std::filesystem::create_directory(root());
        ::setenv("TOLK_DRIVES", root().c_str(), 1);
    }
    ~TempDrives()
    {
        ::unsetenv("TOLK_DRIVES");
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    TempDrives(const TempDrives&) = delete;
    TempDrives& operator=(const TempDrives&) = delete;

    std::filesystem::path folder() const { return folder_; }
    std::filesystem::path root() const { return folder_ / "drives"; }
    std::filesystem::path drive(char letter) const { return root() / std::string(1, letter); }
    std::filesystem::path descriptor(char letter) const { return drive(letter) / "jlsim-device.txt"; }
    std::filesystem::path firmware(char letter) const { return drive(letter) / "firmware.bin"; }

    void make_drive(char letter) const { std::filesystem::create_directories(drive(letter)); }

    // Puts a device in update mode on `letter` with the given descriptor lines.
    void plug(char letter, const std::string& lines) const
    {
        make_drive(letter);
        write_text(descriptor(letter), lines);
    }

private:
    std::filesystem::path folder_;
};

// A simulator library loaded fresh for one test (its state starts empty) and
// unloaded at the end.
class SimLibrary {
public:
    explicit SimLibrary(const char* path) : handle_(::dlopen(path, RTLD_NOW | RTLD_LOCAL))
    {
        if (handle_ == nullptr) throw std::runtime_error(std::string("dlopen: ") + ::dlerror());
        load = lookup<jl_load_ufw_data_fn>("JL_loadUfwData");
        get_crc = lookup<jl_get_ufw_crc_fn>("JL_getUfwCrc");
        get_pid_vid = lookup<jl_get_ufw_pid_vid_fn>("JL_getUfwPidVid");
        query = lookup<jl_query_device_pid_vid_fn>("JL_queryDevicePidVid");
        upgrade = lookup<jl_upgrade_device_fn>("JL_upgradeDevice");
    }
    ~SimLibrary() { ::dlclose(handle_); }
    SimLibrary(const SimLibrary&) = delete;
    SimLibrary& operator=(const SimLibrary&) = delete;

    jl_load_ufw_data_fn load = nullptr;
    jl_get_ufw_crc_fn get_crc = nullptr;
    jl_get_ufw_pid_vid_fn get_pid_vid = nullptr;
    jl_query_device_pid_vid_fn query = nullptr;
    jl_upgrade_device_fn upgrade = nullptr;

    int32_t load_image(const std::vector<std::uint8_t>& image) const
    {
        return load(image.data(), static_cast<std::uint32_t>(image.size()));
    }
    // The library keeps the image's address: it must outlive the call.
    int32_t load_image(std::vector<std::uint8_t>&& image) const = delete;

    // The identity a drive reports, or the query's failure code.
    struct Identity {
        int32_t result;
        std::string pid;
        std::string vid;
    };
    Identity identity(char letter) const
    {
        char pid[28] = {};
        char vid[28] = {};
        int32_t result = query(letter, pid, 28, vid, 28);
        return {result, std::string(pid, ::strnlen(pid, 28)), std::string(vid, ::strnlen(vid, 28))};
    }

private:
    template <class F>
    F lookup(const char* name)
    {
        return reinterpret_cast<F>(::dlsym(handle_, name));
    }

    void* handle_;
};

// Records what the progress callback receives (it has no context argument).
class ProgressLog {
public:
    static void record(std::uint32_t percent)
    {
        std::lock_guard lock(mutex());
        values().push_back(percent);
        if (hook() != nullptr) hook()(percent);
    }
    static std::vector<std::uint32_t> take()
    {
        std::lock_guard lock(mutex());
        std::vector<std::uint32_t> taken;
        taken.swap(values());
        hook() = nullptr;
        return taken;
    }
    // Runs on every report, for tests that act during a flash.
    static void on_report(void (*action)(std::uint32_t)) { hook() = action; }

private:
    static std::mutex& mutex()
    {
        static std::mutex instance;
        return instance;
    }
    static std::vector<std::uint32_t>& values()
    {
        static std::vector<std::uint32_t> instance;
        return instance;
    }
    static void (*&hook())(std::uint32_t)
    {
        static void (*instance)(std::uint32_t) = nullptr;
        return instance;
    }
};

}  // namespace tolk::sim_testing
