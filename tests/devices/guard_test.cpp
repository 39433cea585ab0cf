// The flash guard: one flash per device across programs, the flash journal,
// the silent library's watch, the interrupted flash at the next start, the
// awake hold and the log of each flash's course.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <iterator>

#include "devices/flash_journal.hpp"
#include "fixture.hpp"
#include "log/capture.hpp"

namespace tolk::testing {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using devices::FlashEntry;
using devices::FlashJournal;

// The identity the plugged body reports in these tests; entry_json and body_flash default to it,
// so an entry matches the plugged device unless a case passes another identity or drive.
constexpr std::string_view kBodyCode = "R75_W382_245K";

// Reads the whole file as raw bytes. A missing file gives an empty string, because the stream
// fails at once. Tests use it to compare the journal before and after a write byte for byte.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Truncates and writes in binary, so the file holds exactly `text`. It plants a journal or a
// leftover temporary file before the code under test reads it.
void write_file(const std::filesystem::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A journal line as an earlier program left it.
std::string entry_json(std::string_view outcome, std::uint64_t pid, std::uint32_t percent, std::string_view cause = "",
                       std::string_view identity = kBodyCode, char drive = 'E') {
    // Fills every field an entry carries, with a fixed start and firmware. Only outcome, pid,
    // percent, cause, identity and drive vary between cases.
    ipc::Json entry{{"family", "guitar_korvel"}, {"identity", identity}, {"drive", std::string(1, drive)},
                    {"firmware", "1.0"},          {"started", "2026-12-14T10:00:00Z"}, {"pid", pid},
                    {"percent", percent},         {"outcome", outcome}};
    // An empty cause leaves the key out entirely, as for entries whose outcome needs none, such as
    // running or updated.
    if (!cause.empty()) entry["cause"] = cause;
    return entry.dump();
}

// Joins already serialized entries as text, so a case can slip in a damaged one. Example: entries
// a and b give {"flashes":[a,b]}.
std::string journal_of(std::initializer_list<std::string> entries) {
    std::string text = R"({"flashes":[)";
    bool first = true;
    for (const std::string& entry : entries) {
        if (!first) text += ",";
        text += entry;
        first = false;
    }
    return text + "]}";
}

// Lists the copies a damaged journal was moved aside to, found by name prefix. The damage cases
// expect exactly one and the leftover case expects none.
std::vector<std::filesystem::path> set_aside(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> found;
    for (const auto& item : std::filesystem::directory_iterator(folder)) {
        if (item.path().filename().string().starts_with("flash-journal.json.damaged-")) found.push_back(item.path());
    }
    return found;
}

// ---------------------------------------------------------------- the journal

class Journal : public ::testing::Test {
protected:
    // Each call builds a new journal over the same file and fakes. A second call therefore reads
    // from disk, as the next program would.
    FlashJournal journal() { return FlashJournal(file_, locks_, processes_); }
    // Only the device fields are set; outcome, pid, percent and start are left for begin to fill.
    static FlashEntry body_flash(char drive = 'E') {
        FlashEntry entry;
        entry.family = "guitar_korvel";
        entry.identity = std::string(kBodyCode);
        entry.drive = drive;
        entry.firmware = "1.0";
        return entry;
    }

    TempFolder folder_;
    // The journal lies in a subfolder that does not exist yet, so the first write must make it.
    // Cases that plant a file create the folder themselves.
    std::filesystem::path file_ = folder_.path() / "state" / "flash-journal.json";
    std::shared_ptr<FakeDeviceLocks> locks_ = std::make_shared<FakeDeviceLocks>();
    std::shared_ptr<FakeProcesses> processes_ = std::make_shared<FakeProcesses>();
};

TEST_F(Journal, NamesEachFlashFromItsStartToItsOutcome) {
    FlashJournal flashes = journal();
    const FlashJournal::Key key = flashes.begin(body_flash());
    ASSERT_EQ(flashes.entries().size(), 1u);
    FlashEntry running = flashes.entries().front();
    EXPECT_EQ(running.outcome, "running");
    EXPECT_EQ(running.pid, FakeDeviceLocks::kOwnId);
    // The start is a UTC stamp of 20 characters ending in Z; checking size and last character pins
    // the form without fixing a time.
    EXPECT_EQ(running.started.size(), 20u) << running.started;  // 2026-12-14T11:46:05Z
    EXPECT_EQ(running.started.back(), 'Z');

    flashes.progress(key, 30);
    EXPECT_EQ(flashes.entries().front().percent, 30u);
    flashes.finish(key, "updated", 100);

    // A new reader (the next program) sees the same.
    std::vector<FlashEntry> read = journal().entries();
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].family, "guitar_korvel");
    EXPECT_EQ(read[0].identity, kBodyCode);
    EXPECT_EQ(read[0].drive, 'E');
    EXPECT_EQ(read[0].firmware, "1.0");
    EXPECT_EQ(read[0].percent, 100u);
    EXPECT_EQ(read[0].outcome, "updated");
    // Each change took its turn at the lock other programs see.
    EXPECT_GE(locks_->taken("flash-journal"), 3);
}

TEST_F(Journal, RunningFlashOfAGoneProcessIsInterruptedAtTheFirstUse) {
    std::filesystem::create_directories(file_.parent_path());
    // Only pid 2002 is reported running. So 2001's running entry counts as left by a gone program,
    // and 2003's failed entry is left as it is.
    processes_->runs(2002);
    write_file(file_, journal_of({entry_json("running", 2001, 30), entry_json("running", 2002, 50),
                                  entry_json("failed", 2003, 40)}));
    log::Capture capture;

    // The first read both answers and rewrites. 2001's flash becomes interrupted with cause ended
    // and keeps its 30 %.
    std::vector<FlashEntry> read = journal().entries();
    ASSERT_EQ(read.size(), 3u);
    EXPECT_EQ(read[0].outcome, "interrupted");
    EXPECT_EQ(read[0].cause, "ended");
    EXPECT_EQ(read[0].percent, 30u);
    EXPECT_EQ(read[1].outcome, "running");  // its program still runs
    EXPECT_EQ(read[2].outcome, "failed");
    // The substring needs a space after the colon, so the test also pins how the journal is
    // written.
    EXPECT_THAT(read_file(file_), HasSubstr(R"("cause": "ended")"));  // written, not only answered
    EXPECT_THAT(capture.lines(), Contains(AllOf(HasSubstr("ERROR ui::flash_journal"), HasSubstr("process 2001"))));
}

TEST_F(Journal, AbandonMarksOnlyThisProcesssRunningFlashes) {
    std::filesystem::create_directories(file_.parent_path());
    // 2002 still runs, so its planted running entry must survive abandon. Only flashes begun by
    // this process may be marked.
    processes_->runs(2002);
    write_file(file_, journal_of({entry_json("running", 2002, 50)}));
    FlashJournal flashes = journal();
    const FlashJournal::Key body = flashes.begin(body_flash('E'));
    const FlashJournal::Key done = flashes.begin(body_flash('G'));
    flashes.finish(done, "updated", 100);

    // Of this process's two flashes, the one on G already finished. So abandon changes one entry,
    // the flash on E, and returns that count.
    EXPECT_EQ(flashes.abandon("closed"), 1);
    std::vector<FlashEntry> read = journal().entries();
    ASSERT_EQ(read.size(), 3u);
    EXPECT_EQ(read[0].outcome, "running");
    // Entries keep the order they were begun in: the planted one, then E, then G.
    EXPECT_EQ(read[1].outcome, "interrupted");
    EXPECT_EQ(read[1].cause, "closed");
    EXPECT_EQ(read[2].outcome, "updated");
    (void)body;
}

TEST_F(Journal, KeepsTheLastFiftyFlashes) {
    FlashJournal flashes = journal();
    for (int flash = 0; flash < 60; ++flash) {
        // Drives cycle A to Z, so drives repeat and the limit must drop by age rather than by
        // drive. Percent records the flash's index, showing which flashes were kept.
        const FlashJournal::Key key = flashes.begin(body_flash(static_cast<char>('A' + flash % 26)));
        flashes.finish(key, "updated", static_cast<std::uint32_t>(flash));
    }
    std::vector<FlashEntry> read = journal().entries();
    ASSERT_EQ(read.size(), FlashJournal::kMaxEntries);
    // 60 flashes with room for fifty drop flashes 0 to 9. That leaves 10 through 59, oldest first.
    EXPECT_EQ(read.front().percent, 10u);  // the eleventh
    EXPECT_EQ(read.back().percent, 59u);
}

// A write that is cut off leaves the journal as it was.
TEST_F(Journal, AWriteThatCannotFinishLeavesTheOldJournal) {
    FlashJournal flashes = journal();
    const FlashJournal::Key key = flashes.begin(body_flash());
    const std::string before = read_file(file_);
    // The temporary file cannot be made (a folder of that name is in the way).
    const std::filesystem::path temporary = file_.string() + "." + std::to_string(FakeDeviceLocks::kOwnId) + ".tmp";
    // A non-empty folder takes the temporary name, so it cannot be written as a file and finish's
    // write fails before any rename.
    std::filesystem::create_directories(temporary / "in-the-way");
    log::Capture capture;

    flashes.finish(key, "updated", 100);

    // The file is unchanged byte for byte, and a fresh reader still sees running. The failed write
    // left the old journal whole.
    EXPECT_EQ(read_file(file_), before);
    EXPECT_EQ(journal().entries().front().outcome, "running");
    EXPECT_THAT(capture.lines(), Contains(HasSubstr("cannot be written")));
}

TEST_F(Journal, ATemporaryFileLeftBehindIsNeitherReadNorInTheWay) {
    FlashJournal flashes = journal();
    const FlashJournal::Key key = flashes.begin(body_flash());
    // A program that died between writing its temporary file and the rename.
    write_file(file_.string() + ".31337.tmp", "{\"flashes\":[");
    write_file(file_.string() + "." + std::to_string(FakeDeviceLocks::kOwnId) + ".tmp", "half a jour");
    // The reader sees only begin's one entry, so neither leftover was taken for the journal.
    EXPECT_EQ(journal().entries().size(), 1u);

    flashes.finish(key, "failed", 40);
    std::vector<FlashEntry> read = journal().entries();
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].outcome, "failed");
    // No damaged copy was made. finish also wrote its outcome even though its own temporary name
    // was taken by a stale file.
    EXPECT_THAT(set_aside(file_.parent_path()), IsEmpty());
}

// PrintTo makes gtest show the case name rather than dumping the text. For nested_deep and
// too_large that text runs past 100000 characters.
struct DamageCase {
    const char* name;
    std::string text;
    friend void PrintTo(const DamageCase& test_case, std::ostream* out) { *out << test_case.name; }
};

// Runs each damage case over Journal's folder, file and fakes.
class DamagedJournal : public Journal, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedJournal, IsSetAsideWithOneLineAndANewOneBegins) {
    std::filesystem::create_directories(file_.parent_path());
    // The damaged file is planted before any journal is built, so the first construction and read
    // must meet it.
    write_file(file_, GetParam().text);
    log::Capture capture;

    FlashJournal flashes = journal();
    EXPECT_THAT(flashes.entries(), IsEmpty());
    const std::vector<std::filesystem::path> aside = set_aside(file_.parent_path());
    ASSERT_EQ(aside.size(), 1u);
    // The copy set aside must match what was planted exactly, not trimmed or rewritten.
    EXPECT_EQ(read_file(aside[0]), GetParam().text);  // kept as it was
    std::vector<std::string> lines = capture.lines();
    // Across construction and the first read, the damage is logged exactly once.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.find("is damaged") != std::string::npos; }),
              1);

    // After the damage, begin starts a new journal at the same path, and a fresh reader finds its
    // one entry.
    flashes.begin(body_flash());
    EXPECT_EQ(journal().entries().size(), 1u);
}

// Each case breaks a different rule: invalid JSON, flashes not a list, a list at the top instead
// of an object, and one bad entry among good ones, which sets the whole file aside. The rest are a
// two-letter drive, nesting 100000 deep, and a file longer than kMaxBytes.
INSTANTIATE_TEST_SUITE_P(
    Damage, DamagedJournal,
    ::testing::Values(DamageCase{"not_json", "{\"flashes\": [ {\"family\""},
                      DamageCase{"no_list", R"({"flashes": 3})"},
                      DamageCase{"a_list_at_the_top", "[]"},
                      DamageCase{"damaged_entry", journal_of({entry_json("updated", 1, 100), R"({"family": 7})"})},
                      DamageCase{"drive_not_a_letter",
                                 R"({"flashes":[{"family":"guitar_korvel","identity":"x","drive":"EE","started":"t","pid":1,"percent":1,"outcome":"failed"}]})"},
                      DamageCase{"nested_deep", std::string(100000, '[') + std::string(100000, ']')},
                      DamageCase{"too_large", R"({"flashes":[],"pad":")" + std::string(FlashJournal::kMaxBytes, 'x') + "\"}"}),
    [](const ::testing::TestParamInfo<DamageCase>& case_info) { return std::string(case_info.param.name); });

// An empty path turns the journal off. begin and finish still return, nothing is kept, and the
// lock is never taken.
TEST_F(Journal, AnEmptyPathIsNoJournal) {
    FlashJournal none({}, locks_, processes_);
    const FlashJournal::Key key = none.begin(body_flash());
    none.finish(key, "updated", 100);
    EXPECT_THAT(none.entries(), IsEmpty());
    EXPECT_EQ(locks_->taken("flash-journal"), 0);
}

// ---------------------------------------------------------------- the guard

class Guard : public DevicesTest {
protected:
    // Turns on every part of the flash guard before backend() builds the backend: a journal file
    // in the test folder, lock fakes and awake_'s hold.
    Guard() {
        journal_file_ = folder_.path() / "flash-journal.json";
        locks_ = std::make_shared<FakeDeviceLocks>();
        hold_awake_ = awake_.hold();
    }
    // A fresh reader of the backend's journal file. It gets no lock fake, so its reads add nothing
    // to locks_->taken, and it shares processes_ with the backend.
    std::vector<FlashEntry> journal_entries() { return FlashJournal(journal_file_, nullptr, processes_).entries(); }
    // The default timings plus a silence limit, so the library watch can fire within a test. It
    // takes effect only if passed to the first backend() call.
    devices::MonitorTiming timing(std::chrono::milliseconds silence) {
        return {.pass_interval = 5ms, .paused_interval = 2ms, .usb_event_wait = 5ms, .library_handover_wait = 500ms,
                .flash_silence_limit = silence};
    }

    FakeAwake awake_;
};

TEST_F(Guard, ASecondProgramsFlashIsRefusedBeforeTouchingTheDevice) {
    jl().plug('E', kBodyCode);
    jl().script_upgrades({{{0, 100}, 0}});
    // Process 4242 holds the lock for drive E, so the flash must be refused before any library
    // call.
    locks_->hold_elsewhere("flash-E", 4242);
    auto& state = backend().state(Family::guitar_body);
    // failed is set beforehand to show that the refusal leaves the family's earlier state as it
    // was.
    state.failed.set(true);
    log::Capture capture;

    auto window = make_fake_window();
    backend().firmware_upgrade(Family::guitar_body, window);

    // The window gets only the busy notice, naming the drive and the holding pid, with no status
    // or progress events.
    EXPECT_THAT(window->events(),
                ElementsAre(RecordedEvent{"guitar_korvel:flash_notice",
                                          ipc::Json{{"kind", "busy"}, {"drive", "E"}, {"pid", 4242}}}));
    EXPECT_EQ(jl().count("JL_upgradeDevice"), 0);
    EXPECT_TRUE(state.failed.get());
    EXPECT_FALSE(state.updating.get());
    EXPECT_FALSE(state.reannounce.get());
    EXPECT_THAT(journal_entries(), IsEmpty());
    EXPECT_EQ(awake_.reasons().size(), 0u);
    EXPECT_THAT(capture.lines(), Contains(AllOf(HasSubstr("ERROR ui::guitar_korvel::firmware"),
                                                HasSubstr("drive E refused"), HasSubstr("process 4242"))));
}

TEST_F(Guard, HoldsTheLockTheJournalAndTheAwakeHoldFromStartToOutcome) {
    std::future<void> update;  // declared before the gate, which opens before the update is waited for
    Gate flashing;
    hold_a_body_flash(flashing, update);

    // While the flash is held in JL_upgradeDevice, the lock for E, one awake hold, a running entry
    // and the updating flag are all in place.
    EXPECT_TRUE(locks_->held_here("flash-E"));
    EXPECT_EQ(awake_.held(), 1);
    EXPECT_THAT(awake_.reasons(), ElementsAre("A firmware update is running"));
    std::vector<FlashEntry> during = journal_entries();
    ASSERT_EQ(during.size(), 1u);
    EXPECT_EQ(during[0].outcome, "running");
    EXPECT_EQ(during[0].identity, kBodyCode);
    EXPECT_EQ(during[0].drive, 'E');
    EXPECT_TRUE(backend().state(Family::guitar_body).updating.get());

    // Opening the gate lets the scripted upgrade reach 100 and return 0. update.get() waits for
    // the backend, after which the lock and hold must be gone.
    flashing.open();
    update.get();
    EXPECT_FALSE(locks_->held_here("flash-E"));
    EXPECT_EQ(awake_.held(), 0);
    std::vector<FlashEntry> after = journal_entries();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].outcome, "updated");
    EXPECT_EQ(after[0].percent, 100u);
}

TEST_F(Guard, WritesThePercentAtMostEveryTenth) {
    jl().plug('E', kBodyCode);
    std::vector<std::uint32_t> every_percent;
    // 101 progress reports, one per percent from 0 to 100.
    for (std::uint32_t percent = 0; percent <= 100; ++percent) every_percent.push_back(percent);
    jl().script_upgrades({{every_percent, 0}});
    backend().firmware_upgrade(Family::guitar_body, make_fake_window());

    // The start, at most one per tenth, the outcome.
    EXPECT_LE(locks_->taken("flash-journal"), 1 + 10 + 1);
    // One lock turn at the start, at most one per ten percent, and one for the outcome bound the
    // count at 12. A write per report would take over a hundred.
    EXPECT_EQ(journal_entries().at(0).outcome, "updated");
}

TEST_F(Guard, AnAwakeHoldThatFailsIsLoggedOnceAndTheFlashGoesOn) {
    // Every awake hold is refused with this text; both flashes must still end UPDATED.
    awake_.refuse("no logind here");
    jl().plug('E', kBodyCode);
    jl().script_upgrades({{{0, 100}, 0}, {{0, 100}, 0}});
    log::Capture capture;
    auto first = make_fake_window();
    auto second = make_fake_window();
    backend().firmware_upgrade(Family::guitar_body, first);
    backend().firmware_upgrade(Family::guitar_body, second);

    EXPECT_THAT(first->events(), Contains(status(kBody, "UPDATED")));
    EXPECT_THAT(second->events(), Contains(status(kBody, "UPDATED")));
    // Two reasons recorded: the second flash still asked for a hold after the first refusal.
    EXPECT_EQ(awake_.reasons().size(), 2u);
    std::vector<std::string> lines = capture.lines();
    // Once per process: an earlier test may have told it already.
    EXPECT_LE(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.find("no logind here") != std::string::npos; }),
              1);
}

TEST_F(Guard, TheLogTellsAFailedFlashsCourse) {
    jl().plug('E', kBodyCode);
    // One attempt reports 0, 20 and 40, then returns 7. The log must show the attempt, the code
    // and 40 %, and the journal keeps 40.
    jl().script_upgrades({{{0, 20, 40}, 7}});
    log::Capture capture;
    backend().firmware_upgrade(Family::guitar_body, make_fake_window());

    const std::vector<std::string> lines = capture.lines();
    EXPECT_THAT(lines, Contains(AllOf(HasSubstr("INFO ui::guitar_korvel::firmware"), HasSubstr("begins"),
                                      HasSubstr("guitar_korvel on drive E"), HasSubstr(std::string(kBodyCode)),
                                      HasSubstr("firmware"))));
    EXPECT_THAT(lines, Contains(AllOf(HasSubstr("ERROR ui::guitar_korvel::firmware"), HasSubstr("Attempt 1"),
                                      HasSubstr("code 7"), HasSubstr("40 %"))));
    EXPECT_THAT(lines, Contains(AllOf(HasSubstr("ERROR ui::guitar_korvel::firmware"), HasSubstr("drive E: failed at 40 %"))));
    EXPECT_EQ(journal_entries().at(0).outcome, "failed");
    EXPECT_EQ(journal_entries().at(0).percent, 40u);
}

TEST_F(Guard, FlashAbandonedRecordsTheCutOffSynchronously) {
    std::future<void> update;  // declared before the gate, which opens before the update is waited for
    Gate flashing;
    hold_a_body_flash(flashing, update);
    log::Capture capture;

    // Called while the flash is still held in the library. The journal must already read
    // interrupted when it returns, so a program ending right after leaves that record.
    backend().flash_abandoned("closed");

    std::vector<FlashEntry> cut = journal_entries();
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0].outcome, "interrupted");
    EXPECT_EQ(cut[0].cause, "closed");
    EXPECT_THAT(capture.lines(), Contains(AllOf(HasSubstr("ERROR ui::guitar_korvel::firmware"), HasSubstr("drive E"),
                                                HasSubstr("closed"))));
    // The program did not end after all: the outcome is recorded as usual.
    flashing.open();
    update.get();
    // The flash went on after the cut-off, and its real outcome overwrites interrupted.
    EXPECT_EQ(journal_entries().at(0).outcome, "updated");
}

TEST_F(Guard, ASilentLibraryIsReportedAndItsLaterOutcomeRecorded) {
    std::future<void> update;  // declared before the gate, which opens before the update is waited for
    Gate flashing;
    jl().plug('E', kBodyCode);
    jl().script_upgrades({{{0, 100}, 0}});
    jl().on_upgrade([&flashing] { flashing.enter(); });
    // The 30 ms silence limit is passed on the first backend() call, the only one that builds the
    // backend.
    backend(timing(30ms));
    log::Capture capture;
    auto window = make_fake_window();
    update = std::async(std::launch::async, [&] { backend().firmware_upgrade(Family::guitar_body, window); });
    flashing.wait_entered();

    // No progress came before the hold, so percent is 0. The limit is under a second, and the
    // notice carries 0 seconds.
    const RecordedEvent notice{"guitar_korvel:flash_notice",
                               ipc::Json{{"kind", "not_responding"}, {"drive", "E"}, {"percent", 0}, {"seconds", 0}}};
    ASSERT_TRUE(eventually([&] {
        std::vector<RecordedEvent> events = window->events();
        return std::find(events.begin(), events.end(), notice) != events.end();
    }));
    // The journal entry turns to not responding while the library call is still held.
    ASSERT_TRUE(eventually([&] { return journal_entries().at(0).outcome == "not responding"; }));
    EXPECT_THAT(capture.lines(), Contains(AllOf(HasSubstr("ERROR ui::guitar_korvel::firmware"),
                                                HasSubstr("not responding"))));

    flashing.open();
    update.get();
    EXPECT_EQ(journal_entries().at(0).outcome, "updated");
    // Told once per silence.
    std::vector<RecordedEvent> events = window->events();
    // Exactly one notice for the one silence, and the UPDATED status comes last.
    EXPECT_EQ(std::count(events.begin(), events.end(), notice), 1);
    EXPECT_EQ(events.back(), status(kBody, "UPDATED"));
}

// ------------------------------------------------- the next start remembers

struct RememberCase {
    const char* name;
    std::string journal;
    std::vector<RecordedEvent> expected;
    friend void PrintTo(const RememberCase& test_case, std::ostream* out) { *out << test_case.name; }
};

class Remember : public Guard, public ::testing::WithParamInterface<RememberCase> {};

TEST_P(Remember, TheMonitorTellsAnUnfinishedFlashOfThatDevice) {
    // The journal is planted before the backend exists, so the monitor's first scan of E meets an
    // earlier program's entry.
    write_file(journal_file_, GetParam().journal);
    jl().plug('E', kBodyCode);
    auto window = make_fake_window();
    backend().monitor_start(Family::guitar_body, window);
    // Waits for the expected count, then several 5 ms passes more. The notice must come once, not
    // on every pass.
    ASSERT_TRUE(window->wait_for(GetParam().expected.size()));
    std::this_thread::sleep_for(20ms);  // a few more passes: nothing else follows
    EXPECT_EQ(window->events(), GetParam().expected);
}

// The notice for an unfinished flash on E: the percent it reached and why it stopped.
ipc::Json interrupted(std::uint32_t percent, std::string_view cause) {
    return ipc::Json{{"kind", "interrupted"}, {"drive", "E"}, {"percent", percent}, {"cause", cause}};
}

// The first three are unfinished flashes of the plugged device on E, each told then followed by
// FAILED_DEVICE_CONNECTED. They are an interrupted entry, a running entry of an unlisted process
// (told as ended) and a not responding entry. The last three are plain CONNECTED: a later updated
// entry supersedes, another identity on E, the same identity on G.
INSTANTIATE_TEST_SUITE_P(
    NextStart, Remember,
    ::testing::Values(
        RememberCase{"closed",
                     journal_of({entry_json("interrupted", 2001, 30, "closed")}),
                     {{"guitar_korvel:flash_notice", interrupted(30, "closed")}, status(kBody, "FAILED_DEVICE_CONNECTED")}},
        RememberCase{"process_gone",
                     journal_of({entry_json("running", 2001, 60)}),
                     {{"guitar_korvel:flash_notice", interrupted(60, "ended")}, status(kBody, "FAILED_DEVICE_CONNECTED")}},
        RememberCase{"not_responding",
                     journal_of({entry_json("not responding", 2001, 40)}),
                     {{"guitar_korvel:flash_notice", interrupted(40, "not responding")},
                      status(kBody, "FAILED_DEVICE_CONNECTED")}},
        RememberCase{"superseded_by_a_later_flash",
                     journal_of({entry_json("interrupted", 2001, 30, "closed"), entry_json("updated", 2002, 100)}),
                     {status(kBody, "CONNECTED")}},
        RememberCase{"another_device_on_that_drive",
                     journal_of({entry_json("interrupted", 2001, 30, "closed", "R73_9E16_245K")}),
                     {status(kBody, "CONNECTED")}},
        RememberCase{"another_drive",
                     journal_of({entry_json("interrupted", 2001, 30, "closed", kBodyCode, 'G')}),
                     {status(kBody, "CONNECTED")}}),
    [](const ::testing::TestParamInfo<RememberCase>& case_info) { return std::string(case_info.param.name); });

TEST_F(Guard, ANewFlashSupersedesTheInterruptedOne) {
    write_file(journal_file_, journal_of({entry_json("interrupted", 2001, 30, "closed")}));
    jl().plug('E', kBodyCode);
    jl().script_upgrades({{{0, 100}, 0}});
    backend().firmware_upgrade(Family::guitar_body, make_fake_window());

    // The successful flash of the same device supersedes the planted interrupted entry, so the
    // list carries no last_flash.
    std::vector<devices::DeviceSeen> seen = backend().devices_in_update_mode(Family::guitar_body).value();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0].last_flash.has_value());
}

TEST_F(Guard, TheDeviceListCarriesTheUnfinishedFlash) {
    write_file(journal_file_, journal_of({entry_json("interrupted", 2001, 30, "closed")}));
    jl().plug('E', kBodyCode);
    // With no flash since, the planted interrupted entry is attached to the device found on E,
    // with its percent and outcome.
    std::vector<devices::DeviceSeen> seen = backend().devices_in_update_mode(Family::guitar_body).value();
    ASSERT_EQ(seen.size(), 1u);
    ASSERT_TRUE(seen[0].last_flash.has_value());
    EXPECT_EQ(seen[0].last_flash->percent, 30u);
    EXPECT_EQ(seen[0].last_flash->outcome, "interrupted");
}

}  // namespace
}  // namespace tolk::testing
