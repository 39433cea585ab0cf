// The data stored in the program: the padded simulator and the two firmware
// images made by the Node generator, checked against the C reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "resources/resources.hpp"
#include "sim_support.hpp"

namespace tolk::sim_testing {
namespace {

// The guitar body image must accept each of these identities, and the receiver image must refuse
// each of them.
const char* const body_codes[] = {"R73_9E16_245K", "R75_2BC8_245K", "R75_W382_245K", "R75_68B2_245K",
                                  "R75_69C7_245K"};
// This is the receiver image's first target and the only identity it accepts; the guitar body
// image must refuse it.
const char* const receiver_code = "KRW_7QM42_318F";

// Copies the stored bytes into a vector of std::uint8_t, so they compare directly with what
// read_bytes returns.
std::vector<std::uint8_t> bytes_of(std::span<const std::byte> data)
{
    const auto* begin = reinterpret_cast<const std::uint8_t*>(data.data());
    return {begin, begin + data.size()};
}

TEST(StoredData, SizesAreExact)
{
    // Exact sizes: any change to the stored library or to either image breaks these equalities.
    EXPECT_EQ(resources::stored_library().size(), 640032u);
    EXPECT_EQ(resources::guitar_body_firmware().size(), 482176u);
    EXPECT_EQ(resources::receiver_firmware().size(), 961024u);
}

TEST(StoredData, StoredLibraryIsTheSimulatorPaddedWithZeros)
{
    std::vector<std::uint8_t> built = read_bytes(JL_SIM_LIBRARY);
    std::vector<std::uint8_t> stored = bytes_of(resources::stored_library());
    ASSERT_GT(built.size(), 0u);
    // Ensures std::equal below cannot read past the end of the stored copy.
    ASSERT_LE(built.size(), stored.size());
    EXPECT_TRUE(std::equal(built.begin(), built.end(), stored.begin()));
    // Every byte after the built library must be zero; if both sizes are equal, this range is
    // empty and all_of returns true.
    EXPECT_TRUE(std::all_of(stored.begin() + static_cast<std::ptrdiff_t>(built.size()), stored.end(),
                            [](std::uint8_t b) { return b == 0; }));
}

// One firmware image, the pid and vid the simulator must report for it, and the identities it must
// accept or refuse.
struct ImageCase {
    const char* name;
    std::span<const std::byte> (*image)();
    const char* first_target;
    const char* version;
    std::vector<const char*> accepted;
    std::vector<const char*> refused;
};
// Makes gtest print only the case's name, not its raw bytes, when describing a parameter.
void PrintTo(const ImageCase& c, std::ostream* out) { *out << c.name; }

class FirmwareImages : public ::testing::TestWithParam<ImageCase> {};

TEST_P(FirmwareImages, SimulatorAcceptsThemForTheirOwnDevicesOnly)
{
    const ImageCase& c = GetParam();
    TempDrives drives;
    SimLibrary jl(JL_SIM_LIBRARY);
    std::span<const std::byte> image = c.image();
    ASSERT_EQ(jl.load(reinterpret_cast<const std::uint8_t*>(image.data()),
                      static_cast<std::uint32_t>(image.size())),
              JL_SIM_OK);
    // Both buffers are 28 chars, and that same length is passed to get_pid_vid.
    char pid[28];
    char vid[28];
    ASSERT_EQ(jl.get_pid_vid(pid, 28, vid, 28), JL_SIM_OK);
    EXPECT_STREQ(pid, c.first_target);
    EXPECT_STREQ(vid, c.version);

    for (const char* code : c.accepted) {
        // Each code becomes the identity of a drive plugged as E with a zero duration; the code is
        // streamed into any failure message.
        drives.plug('E', std::string("identity=") + code + "\nduration-ms=0\n");
        EXPECT_EQ(jl.upgrade('E', 0, 1, nullptr), JL_SIM_OK) << code;
    }
    for (const char* code : c.refused) {
        drives.plug('E', std::string("identity=") + code + "\nduration-ms=0\n");
        EXPECT_EQ(jl.upgrade('E', 0, 1, nullptr), JL_SIM_ERR_WRONG_TARGET) << code;
    }
}

INSTANTIATE_TEST_SUITE_P(
    StoredData, FirmwareImages,
    ::testing::Values(ImageCase{"GuitarBody", resources::guitar_body_firmware, "R73_9E16_245K",
                                "body-1.0.0", {std::begin(body_codes), std::end(body_codes)},
                                {receiver_code, "R75_W382_245", "r73_9e16_245k"}},
                      ImageCase{"Receiver", resources::receiver_firmware, receiver_code,
                                "receiver-1.0.0", {receiver_code},
                                {std::begin(body_codes), std::end(body_codes)}}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// The generator is deterministic: a second run gives the same bytes.
TEST(StoredData, ImagesAreReproducible)
{
    TempDrives scratch;
    std::filesystem::path again = scratch.folder() / "again.ufw";
    // Reruns the Node generator with the receiver's size, version and target; each path is quoted
    // in case it holds spaces.
    std::string command = std::string("\"") + TOLK_NODE_PROGRAM + "\" \"" + TOLK_MAKE_FIRMWARE_SCRIPT +
                          "\" --out \"" + again.string() +
                          "\" --size 961024 --version receiver-1.0.0 --target KRW_7QM42_318F";
    // A nonzero exit status from the generator fails the test before any bytes are compared.
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(read_bytes(again), bytes_of(resources::receiver_firmware()));
}

}  // namespace
}  // namespace tolk::sim_testing
