// Fakes of the vendor library and of the OS layer for the device tests.
//
// The library's exports are plain C functions without a context, so the fake
// library is one process-wide script (FakeJl::current()); each test resets it
// through its fixture. Drives come from the same script: a letter is present
// when something was plugged under it. Every loaded instance gets its own set
// of export functions (one of kInstanceSlots), so calls are counted per
// instance and a call through an instance that was unloaded is seen.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <utility>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "devices/backend.hpp"
#include "devices/jl_library.hpp"
#include "platform/platform.hpp"

namespace tolk::testing {

struct UpgradeAttempt {
    std::vector<std::uint32_t> reports;  // percentages passed to the callback, in order
    std::int32_t code = 0;               // what JL_upgradeDevice returns
};

class FakeJl {
public:
    static FakeJl& current() {
        static FakeJl instance;
        return instance;
    }

    void reset() {
        std::lock_guard lock(mutex_);
        drives_.clear();
        query_codes_.clear();
        preparation_codes_ = {0, 0, 0};
        missing_.clear();
        attempts_.clear();
        upgrade_hook_ = nullptr;
        query_hook_ = nullptr;
        mask_hook_ = nullptr;
        reports_from_other_thread_ = false;
        calls_.clear();
        instance_images_.clear();
        calls_without_module_ = 0;
        reused_buffers_ = 0;
        last_progress_ = nullptr;
        progress_callbacks_.clear();
        loaded_modules_ = 0;
        mask_.store(0);
    }

    // A device in update mode under `letter`, reporting `identity` (zero-terminated).
    void plug(char letter, std::string_view identity) {
        std::vector<unsigned char> bytes(identity.begin(), identity.end());
        plug_bytes(letter, bytes);
    }
    // A device reporting raw bytes (written as given, then a zero byte if there is room).
    void plug_bytes(char letter, std::vector<unsigned char> bytes) {
        std::lock_guard lock(mutex_);
        drives_[letter] = std::move(bytes);
        update_mask();
    }
    // A drive that is no device: the query answers `code`.
    void plain_drive(char letter, std::int32_t code = 1) {
        std::lock_guard lock(mutex_);
        query_codes_[letter] = code;
        update_mask();
    }
    void unplug(char letter) {
        std::lock_guard lock(mutex_);
        drives_.erase(letter);
        query_codes_.erase(letter);
        update_mask();
    }
    // The drive mask, as a scan reads it first; runs the mask hook before.
    std::uint32_t mask() {
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex_);
            hook = mask_hook_;
        }
        if (hook) hook();
        return mask_.load();
    }
    // Runs whenever a scan reads the drive mask.
    void on_mask(std::function<void()> hook) {
        std::lock_guard lock(mutex_);
        mask_hook_ = std::move(hook);
    }

    void set_preparation_codes(std::int32_t load, std::int32_t crc, std::int32_t pid_vid) {
        std::lock_guard lock(mutex_);
        preparation_codes_ = {load, crc, pid_vid};
    }
    void set_missing(std::set<std::string> exports) {
        std::lock_guard lock(mutex_);
        missing_ = std::move(exports);
    }
    void script_upgrades(std::vector<UpgradeAttempt> attempts) {
        std::lock_guard lock(mutex_);
        attempts_.assign(attempts.begin(), attempts.end());
    }
    // Runs inside JL_upgradeDevice, before the reports.
    void on_upgrade(std::function<void()> hook) {
        std::lock_guard lock(mutex_);
        upgrade_hook_ = std::move(hook);
    }
    // Runs inside JL_queryDevicePidVid.
    void on_query(std::function<void()> hook) {
        std::lock_guard lock(mutex_);
        query_hook_ = std::move(hook);
    }
    void report_from_other_thread(bool other) {
        std::lock_guard lock(mutex_);
        reports_from_other_thread_ = other;
    }

    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    int count(std::string_view prefix) const {
        std::lock_guard lock(mutex_);
        int found = 0;
        for (const auto& call : calls_) found += call.starts_with(prefix) ? 1 : 0;
        return found;
    }
    int loaded_modules() const { return loaded_modules_.load(); }
    // The firmware image length each loaded instance was given, one entry per
    // loaded instance (0 before its JL_loadUfwData): tells the families apart.
    std::vector<std::uint32_t> loaded_images() const {
        std::lock_guard lock(mutex_);
        std::vector<std::uint32_t> images;
        for (std::uint64_t id : slot_instance_) {
            if (id != 0) images.push_back(instance_images_.count(id) != 0 ? instance_images_.at(id) : 0);
        }
        return images;
    }
    // The progress callback of the last JL_upgradeDevice call: a library may
    // keep it and call it late.
    devices::JlProgressCallback last_progress_callback() const { return last_progress_.load(); }
    // The progress callbacks of every JL_upgradeDevice call, in call order.
    std::vector<devices::JlProgressCallback> progress_callbacks() const {
        std::lock_guard lock(mutex_);
        return progress_callbacks_;
    }
    // Calls made through an instance after it was unloaded.
    int calls_without_module() const { return calls_without_module_.load(); }
    // Queries whose text buffers were not all zero on entry.
    int reused_buffers() const { return reused_buffers_.load(); }

    static constexpr std::size_t kInstanceSlots = 8;

    // One loaded instance: its own export functions, until it is destroyed.
    class Module final : public platform::Module {
    public:
        explicit Module(std::function<void()> on_unload = nullptr) : on_unload_(std::move(on_unload)) {
            slot_ = current().take_slot();
        }
        ~Module() override {
            current().free_slot(slot_);
            if (on_unload_) on_unload_();
        }
        Result<void*> symbol(const char* name) override { return current().lookup(slot_, name); }

    private:
        std::size_t slot_;
        std::function<void()> on_unload_;
    };

private:
    void update_mask() {
        std::uint32_t mask = 0;
        for (const auto& [letter, bytes] : drives_) mask |= 1u << (letter - 'A');
        for (const auto& [letter, code] : query_codes_) mask |= 1u << (letter - 'A');
        mask_.store(mask);
    }

    std::size_t take_slot() {
        std::lock_guard lock(mutex_);
        for (std::size_t slot = 0; slot < kInstanceSlots; ++slot) {
            if (slot_instance_[slot] == 0) {
                slot_instance_[slot] = ++next_instance_;
                ++loaded_modules_;
                return slot;
            }
        }
        throw std::runtime_error("more fake libraries loaded at once than the fake has slots");
    }
    void free_slot(std::size_t slot) {
        std::lock_guard lock(mutex_);
        slot_instance_[slot] = 0;
        --loaded_modules_;
    }

    // Records a call through `slot`; false when no instance is loaded there.
    bool record(std::size_t slot, std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
        if (slot_instance_[slot] == 0) {
            ++calls_without_module_;
            return false;
        }
        return true;
    }
    void check_still_loaded(std::size_t slot) {
        std::lock_guard lock(mutex_);
        if (slot_instance_[slot] == 0) ++calls_without_module_;
    }

    template <std::size_t Slot>
    struct Exports {
        static std::int32_t load(const std::uint8_t* image, std::uint32_t length) {
            return current().load_ufw_data(Slot, image, length);
        }
        static std::int32_t crc(std::uint16_t* crc16, std::uint32_t* crc32) {
            return current().get_ufw_crc(Slot, crc16, crc32);
        }
        static std::int32_t pid_vid(char* first, std::int32_t first_size, char* second, std::int32_t second_size) {
            return current().get_ufw_pid_vid(Slot, first, first_size, second, second_size);
        }
        static std::int32_t query(char letter, char* first, std::int32_t first_size, char* second,
                                  std::int32_t second_size) {
            return current().query_device_pid_vid(Slot, letter, first, first_size, second, second_size);
        }
        static std::int32_t upgrade(char letter, std::int32_t reserved, std::uint8_t flag,
                                    devices::JlProgressCallback progress) {
            return current().upgrade_device(Slot, letter, reserved, flag, progress);
        }
        static void* address(std::string_view name) {
            if (name == "JL_loadUfwData") return reinterpret_cast<void*>(&load);
            if (name == "JL_getUfwCrc") return reinterpret_cast<void*>(&crc);
            if (name == "JL_getUfwPidVid") return reinterpret_cast<void*>(&pid_vid);
            if (name == "JL_queryDevicePidVid") return reinterpret_cast<void*>(&query);
            if (name == "JL_upgradeDevice") return reinterpret_cast<void*>(&upgrade);
            return nullptr;
        }
    };

    template <std::size_t... Slots>
    static void* address_in(std::size_t slot, std::string_view name, std::index_sequence<Slots...>) {
        void* found = nullptr;
        ((slot == Slots ? (found = Exports<Slots>::address(name), 0) : 0), ...);
        return found;
    }

    Result<void*> lookup(std::size_t slot, const char* name) {
        std::lock_guard lock(mutex_);
        if (missing_.count(name) != 0) return Error{std::string("undefined symbol: ") + name};
        void* address = address_in(slot, name, std::make_index_sequence<kInstanceSlots>());
        if (address == nullptr) return Error{std::string("undefined symbol: ") + name};
        return address;
    }

    std::int32_t load_ufw_data(std::size_t slot, const std::uint8_t*, std::uint32_t length) {
        if (record(slot, "JL_loadUfwData(" + std::to_string(length) + ")")) {
            std::lock_guard lock(mutex_);
            instance_images_[slot_instance_[slot]] = length;
        }
        std::lock_guard lock(mutex_);
        return preparation_codes_[0];
    }
    std::int32_t get_ufw_crc(std::size_t slot, std::uint16_t* crc16, std::uint32_t* crc32) {
        record(slot, "JL_getUfwCrc(" + std::to_string(*crc16) + "," + std::to_string(*crc32) + ")");
        std::lock_guard lock(mutex_);
        return preparation_codes_[1];
    }
    // Writes the image's first target code and its version text, as the library does.
    std::int32_t get_ufw_pid_vid(std::size_t slot, char* first, std::int32_t first_size, char* second,
                                 std::int32_t second_size) {
        record(slot, "JL_getUfwPidVid(" + std::to_string(first_size) + "," + std::to_string(second_size) + ")");
        const auto put = [](char* out, std::int32_t size, std::string_view text) {
            if (out != nullptr && size > static_cast<std::int32_t>(text.size())) {
                std::memcpy(out, text.data(), text.size());
                out[text.size()] = '\0';
            }
        };
        put(first, first_size, "FAKE_TARGET");
        put(second, second_size, "fake-7");
        std::lock_guard lock(mutex_);
        return preparation_codes_[2];
    }
    std::int32_t query_device_pid_vid(std::size_t slot, char letter, char* first, std::int32_t first_size,
                                      char* second, std::int32_t second_size) {
        FakeJl& fake = *this;
        fake.record(slot, std::string("JL_queryDevicePidVid(") + letter + ")");
        std::function<void()> hook;
        std::vector<unsigned char> bytes;
        std::int32_t code = 1;
        {
            std::lock_guard lock(fake.mutex_);
            hook = fake.query_hook_;
            if (auto found = fake.drives_.find(letter); found != fake.drives_.end()) {
                bytes = found->second;
                code = 0;
            } else if (auto plain = fake.query_codes_.find(letter); plain != fake.query_codes_.end()) {
                code = plain->second;
            }
        }
        if (hook) hook();
        // Fresh buffers: anything but zero would show a reused buffer.
        for (std::int32_t index = 0; index < first_size; ++index) {
            if (first[index] != 0 || second[index] != 0) ++fake.reused_buffers_;
        }
        if (code == 0) {
            const std::size_t length = std::min<std::size_t>(bytes.size(), static_cast<std::size_t>(first_size));
            std::memcpy(first, bytes.data(), length);
            if (length < static_cast<std::size_t>(first_size)) first[length] = '\0';
            std::strncpy(second, "SECOND", static_cast<std::size_t>(second_size));
        }
        fake.check_still_loaded(slot);
        return code;
    }
    std::int32_t upgrade_device(std::size_t slot, char letter, std::int32_t reserved, std::uint8_t flag,
                                devices::JlProgressCallback progress) {
        FakeJl& fake = *this;
        fake.record(slot, std::string("JL_upgradeDevice(") + letter + "," + std::to_string(reserved) + "," +
                              std::to_string(flag) + ")");
        fake.last_progress_.store(progress);
        {
            std::lock_guard lock(fake.mutex_);
            fake.progress_callbacks_.push_back(progress);
        }
        UpgradeAttempt attempt{{}, -9};  // unscripted: fails
        std::function<void()> hook;
        bool other_thread = false;
        {
            std::lock_guard lock(fake.mutex_);
            if (!fake.attempts_.empty()) {
                attempt = fake.attempts_.front();
                fake.attempts_.pop_front();
            }
            hook = fake.upgrade_hook_;
            other_thread = fake.reports_from_other_thread_;
        }
        if (hook) hook();
        auto report = [&] {
            for (std::uint32_t percent : attempt.reports) progress(percent);
        };
        if (other_thread) {
            std::thread(report).join();
        } else {
            report();
        }
        fake.check_still_loaded(slot);
        return attempt.code;
    }

    mutable std::mutex mutex_;
    std::map<char, std::vector<unsigned char>> drives_;
    std::map<char, std::int32_t> query_codes_;
    std::array<std::int32_t, 3> preparation_codes_{0, 0, 0};
    std::set<std::string> missing_;
    std::deque<UpgradeAttempt> attempts_;
    std::function<void()> upgrade_hook_;
    std::function<void()> query_hook_;
    std::function<void()> mask_hook_;
    bool reports_from_other_thread_ = false;
    std::vector<std::string> calls_;
    std::array<std::uint64_t, kInstanceSlots> slot_instance_{};  // 0: free
    std::uint64_t next_instance_ = 0;
    std::map<std::uint64_t, std::uint32_t> instance_images_;
    std::atomic<int> loaded_modules_{0};
    std::atomic<int> calls_without_module_{0};
    std::atomic<int> reused_buffers_{0};
    std::atomic<std::uint32_t> mask_{0};
    std::atomic<devices::JlProgressCallback> last_progress_{nullptr};
    std::vector<devices::JlProgressCallback> progress_callbacks_;
};

class FakeDrives final : public platform::Drives {
public:
    std::uint32_t mask() override { return FakeJl::current().mask(); }
};

// The two file systems the program meets. On Windows a file that a loaded
// library was mapped from can be neither deleted nor replaced; on POSIX both
// work, and the loaded library keeps its own copy.
enum class FileSystem { posix, windows };

inline const char* to_string(FileSystem system) { return system == FileSystem::posix ? "posix" : "windows"; }

// Writes the library file for real (in the test's own folder) and "loads" the
// fake library, with the rules of `system` for files that are loaded.
class FakeLibraryFiles final : public platform::LibraryFiles {
public:
    explicit FakeLibraryFiles(std::filesystem::path folder, FileSystem system = FileSystem::posix)
        : folder_(std::move(folder)), system_(system) {}

    Result<std::filesystem::path> temporary_library_path() override { return folder_ / "tmp.dll"; }

    // Windows refuses to replace a file that a library is mapped from, and
    // decides that and the mapping of the new file atomically: the check and
    // the count of a load happen under one lock here, so two concurrent
    // preparations from one file cannot both pass.
    Result<std::unique_ptr<platform::Module>> write_and_load(const std::filesystem::path& path,
                                                             std::span<const std::byte> bytes) override {
        std::lock_guard lock(loaded_->mutex);
        if (system_ == FileSystem::windows && loaded_->count[path] > 0) {
            return Error{"cannot replace the existing file: " + std::string(kInUse)};
        }
        // A fresh name per write, as the real layer does: two families may
        // prepare their libraries at the same time.
        std::filesystem::path fresh = path;
        fresh += ".new" + std::to_string(++writes);
        {
            std::ofstream file(fresh, std::ios::binary);
            if (!file) return Error{"cannot create the file"};
            file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
        std::filesystem::rename(fresh, path);
        if (fail_load) return Error{"cannot load: bad library"};
        ++loaded_->count[path];
        int total = 0;
        for (const auto& [file, count] : loaded_->count) total += count;
        loaded_->most_at_once = std::max(loaded_->most_at_once, total);
        return std::unique_ptr<platform::Module>(
            std::make_unique<FakeJl::Module>([loaded = loaded_, path] {
                std::lock_guard unloading(loaded->mutex);
                --loaded->count[path];
            }));
    }

    Result<void> remove(const std::filesystem::path& path) override {
        ++removals;
        if (fail_remove) return Error{"Permission denied"};
        std::lock_guard lock(loaded_->mutex);  // checked and deleted at once, as on Windows
        if (system_ == FileSystem::windows && loaded_->count[path] > 0) {
            ++refused_removals;
            return Error{std::string(kInUse)};
        }
        std::error_code error;
        if (!std::filesystem::remove(path, error)) return Error{error ? error.message() : "No such file or directory"};
        return success();
    }

    // Libraries loaded from `path` and not yet unloaded.
    int loaded_from(const std::filesystem::path& path) const {
        std::lock_guard lock(loaded_->mutex);
        auto found = loaded_->count.find(path);
        return found == loaded_->count.end() ? 0 : found->second;
    }

    // The most libraries that were loaded at the same time so far.
    int most_loaded_at_once() const {
        std::lock_guard lock(loaded_->mutex);
        return loaded_->most_at_once;
    }

    static constexpr std::string_view kInUse =
        "The process cannot access the file because it is being used by another process. (os error 32)";

    std::atomic<int> writes{0};
    std::atomic<int> removals{0};
    std::atomic<int> refused_removals{0};  // deletions of a loaded file (Windows)
    std::atomic<bool> fail_load{false};
    std::atomic<bool> fail_remove{false};

private:
    struct Loaded {
        mutable std::mutex mutex;
        std::map<std::filesystem::path, int> count;
        int most_at_once = 0;
    };
    std::filesystem::path folder_;
    FileSystem system_;
    std::shared_ptr<Loaded> loaded_ = std::make_shared<Loaded>();
};

// Locks between programs as a test plays them: a name held by "another
// program" (hold_elsewhere), or by this backend while its Held lives.
class FakeDeviceLocks final : public platform::DeviceLocks {
public:
    void hold_elsewhere(std::string name, std::uint64_t pid) {
        std::lock_guard lock(state_->mutex);
        state_->elsewhere[std::move(name)] = pid;
    }
    bool held_here(const std::string& name) const {
        std::lock_guard lock(state_->mutex);
        return state_->here.count(name) != 0;
    }
    // Turns taken at `name` so far (try_lock and lock alike).
    int taken(const std::string& name) const {
        std::lock_guard lock(state_->mutex);
        return state_->taken.count(name) != 0 ? state_->taken.at(name) : 0;
    }
    Result<Attempt> try_lock(std::string_view name) override {
        std::lock_guard lock(state_->mutex);
        const std::string key(name);
        if (auto found = state_->elsewhere.find(key); found != state_->elsewhere.end()) return Attempt{nullptr, found->second};
        if (state_->here.count(key) != 0) return Attempt{nullptr, kOwnId};
        ++state_->taken[key];
        state_->here.insert(key);
        return Attempt{std::make_unique<FakeHeld>(state_, key), 0};
    }
    Result<std::unique_ptr<Held>> lock(std::string_view name, std::chrono::milliseconds) override {
        Result<Attempt> attempt = try_lock(name);
        if (!attempt->held) return Error{"held elsewhere"};
        return std::move(attempt->held);
    }
    static constexpr std::uint64_t kOwnId = 1000;

private:
    struct State {
        mutable std::mutex mutex;
        std::map<std::string, std::uint64_t> elsewhere;
        std::set<std::string> here;
        std::map<std::string, int> taken;
    };
    class FakeHeld final : public Held {
    public:
        FakeHeld(std::shared_ptr<State> state, std::string name) : state_(std::move(state)), name_(std::move(name)) {}
        ~FakeHeld() override {
            std::lock_guard lock(state_->mutex);
            state_->here.erase(name_);
        }

    private:
        std::shared_ptr<State> state_;
        std::string name_;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Process ids: this process is kOwnId; others run while listed.
class FakeProcesses final : public platform::Processes {
public:
    std::uint64_t own_id() override { return FakeDeviceLocks::kOwnId; }
    bool alive(std::uint64_t id) override {
        std::lock_guard lock(mutex_);
        return id == FakeDeviceLocks::kOwnId || running_.count(id) != 0;
    }
    void runs(std::uint64_t id) {
        std::lock_guard lock(mutex_);
        running_.insert(id);
    }

private:
    std::mutex mutex_;
    std::set<std::uint64_t> running_;
};

// The system's awake hold as a test sees it: holds taken and let go, with
// their reasons; or a refusal.
class FakeAwake {
public:
    std::function<Result<std::unique_ptr<platform::AwakeHold>>(std::string_view)> hold() {
        return [state = state_](std::string_view reason) -> Result<std::unique_ptr<platform::AwakeHold>> {
            std::lock_guard lock(state->mutex);
            state->reasons.emplace_back(reason);
            if (state->refusal) return Error{*state->refusal};
            ++state->held;
            return std::unique_ptr<platform::AwakeHold>(std::make_unique<Hold>(state));
        };
    }
    void refuse(std::string why) {
        std::lock_guard lock(state_->mutex);
        state_->refusal = std::move(why);
    }
    int held() const {
        std::lock_guard lock(state_->mutex);
        return state_->held;
    }
    std::vector<std::string> reasons() const {
        std::lock_guard lock(state_->mutex);
        return state_->reasons;
    }

private:
    struct State {
        mutable std::mutex mutex;
        int held = 0;
        std::vector<std::string> reasons;
        std::optional<std::string> refusal;
    };
    class Hold final : public platform::AwakeHold {
    public:
        explicit Hold(std::shared_ptr<State> state) : state_(std::move(state)) {}
        ~Hold() override {
            std::lock_guard lock(state_->mutex);
            --state_->held;
        }

    private:
        std::shared_ptr<State> state_;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A folder of the test's own, removed afterwards.
class TempFolder {
public:
    TempFolder() {
        std::random_device random;
        path_ = std::filesystem::temp_directory_path() /
                ("tolk-devices-test-" + std::to_string(random()) + std::to_string(random()));
        std::filesystem::create_directories(path_);
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The bytes the tests use as the stored library and the two firmware images.
struct StoredData {
    std::vector<std::byte> library = std::vector<std::byte>(4096, std::byte{0x4D});
    std::vector<std::byte> body_firmware = std::vector<std::byte>(482176, std::byte{0xB0});
    std::vector<std::byte> receiver_firmware = std::vector<std::byte>(961024, std::byte{0xD0});
};

}  // namespace tolk::testing
