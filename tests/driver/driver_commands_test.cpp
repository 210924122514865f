// The driver command table behind SIDE_entry and the module's own commands.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <set>
#include <string>
#include <unistd.h>

#include "driver_fixture.h"
#include "named_mutex.h"

namespace {

// An address that faults on any access: a slot that must not read its record gets it.
void *const untouchable = reinterpret_cast<void *>(uintptr_t{8});

TEST(LarvonLibraryTest, ExportsExactlyTheFourEntryPoints) {
    // nm prints address, type and name for a defined symbol, so lines with fewer fields are
    // skipped. Comparing whole sets catches an extra export as well as a missing one.
    std::string command = std::string("nm -D --defined-only ") + LARVON_LIBRARY_PATH;
    FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> names;
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
        char address[64], type[8], name[400];
        if (std::sscanf(line, "%63s %7s %399s", address, type, name) == 3) names.insert(name);
    }
    // A failing nm is reported here as such, rather than as an empty export list.
    ASSERT_EQ(pclose(pipe), 0);
    EXPECT_EQ(names, (std::set<std::string>{"SIDE_entry", "SIDE_initAuto", "SIDE_initData", "SIDE_propDlg"}));
}

// A plug-in loaded late finds the static TLS block full: dlopen then fails with "cannot
// allocate memory in static TLS block". Only the dynamic TLS models are fit for one.
TEST(LarvonLibraryTest, NeedsNoStaticThreadLocalStorage) {
    std::string command = std::string("readelf -d ") + LARVON_LIBRARY_PATH;
    FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string dynamicSection;
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) dynamicSection += line;
    ASSERT_EQ(pclose(pipe), 0);
    // Without this check, empty or unexpected output from readelf would let the search for
    // STATIC_TLS below pass for the wrong reason.
    ASSERT_NE(dynamicSection.find("(NEEDED)"), std::string::npos) << "not the dynamic section:\n" << dynamicSection;
    EXPECT_EQ(dynamicSection.find("STATIC_TLS"), std::string::npos) << dynamicSection;
}

TEST(LarvonLibraryTest, CreationStoresTheModuleAndAnswersPlainSuccess) {
    const LarvonLibrary &lib = LarvonLibrary::get();
    // Both creation exports must behave alike. The numbers 1, 2, 3 must not change the outcome,
    // and a null place for the module is refused rather than written through.
    for (SIDE_initDataFn create : {lib.initData, lib.initAuto}) {
        void *module = nullptr;
        EXPECT_EQ(create(&module, 1, 2, 3), STATUS_SUCCESS);
        ASSERT_NE(module, nullptr);
        EXPECT_EQ(lib.entry(module, 0, SIDE_CMD_CLEANUP, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(create(nullptr, 0, 0, 0), STATUS_MISSING_RECORD);
    }
}

TEST(LarvonLibraryTest, CleanupOfNoModuleDoesNothing) {
    // Cleanup succeeds with a null module, and the faulting address shows that the record is not
    // read either.
    EXPECT_EQ(LarvonLibrary::get().entry(nullptr, 0, SIDE_CMD_CLEANUP, untouchable), STATUS_SUCCESS);
}

TEST(LarvonLibraryTest, PropertyDialogWithoutObjectIsRefused) {
    EXPECT_EQ(LarvonLibrary::get().propDlg(1, nullptr, 2), STATUS_MISSING_RECORD);
}

struct SlotCase {
    int32_t index;
    Status expected;
};

// gtest finds this by argument-dependent lookup and prints the index in a failure instead of the
// raw bytes of the struct.
void PrintTo(const SlotCase &c, std::ostream *out) { *out << "index " << c.index; }

class SlotTest : public DriverTest, public ::testing::WithParamInterface<SlotCase> {};

// Slots that take no record answer without looking at it; unknown ones refuse.
TEST_P(SlotTest, AnswersWithoutReadingTheRecord) {
    // A slot that did read its record would crash on the faulting address, so returning at all is
    // half of the check.
    EXPECT_EQ(entry(GetParam().index, untouchable), GetParam().expected);
}

// The thirteen listed cases hold the range edges, such as -1, 47 and INT32_MIN, and the slots with
// a fixed answer. The loop adds 19 to 46, which makes 41 cases; each index must appear once, since
// duplicate test names are rejected.
std::vector<SlotCase> slotCases() {
    std::vector<SlotCase> cases = {
        {-1, STATUS_UNSUPPORTED},   {47, STATUS_UNSUPPORTED},
        {1000, STATUS_UNSUPPORTED}, {INT32_MIN, STATUS_UNSUPPORTED},
        {9, STATUS_UNSUPPORTED},    {10, STATUS_UNSUPPORTED},
        {2, STATUS_SUCCESS},        {3, STATUS_SUCCESS},
        {12, STATUS_SUCCESS},       {13, STATUS_SUCCESS},
        {16, STATUS_SUCCESS},       {17, STATUS_SUCCESS},
        {6, STATUS_SUCCESS_DRIVER},
    };
    for (int32_t index = 19; index <= 46; ++index) cases.push_back({index, STATUS_UNSUPPORTED});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Slots, SlotTest, ::testing::ValuesIn(slotCases()), [](const auto &info) {
    int32_t index = info.param.index;
    // Test names may not contain a minus sign, so -1 becomes "minus1". Widening to 64 bits before
    // negating matters for INT32_MIN, whose positive value 2147483648 does not fit in 32 bits.
    return index < 0 ? "minus" + std::to_string(-int64_t{index}) : std::to_string(index);
});

// The commands that read a record refuse a missing one and write nothing.
TEST_F(DriverTest, CommandsRefuseMissingRecords) {
    for (int32_t index :
         {SIDE_CMD_INIT, SIDE_CMD_GET_INFO, SIDE_CMD_CHECK_TEXT, SIDE_CMD_GET_ITEM_LIST, SIDE_CMD_GET_VERSION,
          SIDE_CMD_SERVICE_COMMAND, SIDE_CMD_SET_SERVICE_LIST, SIDE_CMD_GET_SERVICE_LIST, SIDE_CMD_QUERY_COMMAND})
        EXPECT_EQ(entry(index, nullptr), STATUS_MISSING_RECORD) << "command " << index;

    // From here on the record exists but a pointer inside it is null, which must give the same
    // status as a missing record.
    SideInitRecord noContext = base.initRecord();
    noContext.context = nullptr;
    EXPECT_EQ(entry(SIDE_CMD_INIT, &noContext), STATUS_MISSING_RECORD);
    // The information and version commands take the address of a pointer to the record, so null
    // can occur at two levels; this is the inner one.
    SideInfoRecord *noInfo = nullptr;
    EXPECT_EQ(entry(SIDE_CMD_GET_INFO, &noInfo), STATUS_MISSING_RECORD);
    SideVersionRecord *noVersion = nullptr;
    EXPECT_EQ(entry(SIDE_CMD_GET_VERSION, &noVersion), STATUS_MISSING_RECORD);
    SideTextRecord noText{0, nullptr};
    EXPECT_EQ(entry(SIDE_CMD_CHECK_TEXT, &noText), STATUS_MISSING_RECORD);
    SideItemListRecord noCount{0, 5, nullptr};
    EXPECT_EQ(entry(SIDE_CMD_GET_ITEM_LIST, &noCount), STATUS_MISSING_RECORD);

    // An array is needed only when there is room to fill it; the count is left alone then.
    for (int32_t index : {SIDE_CMD_GET_SERVICE_LIST, SIDE_CMD_SET_SERVICE_LIST}) {
        // Capacity 1 promises room for an entry, so the null array is refused and count stays 77.
        // With capacity 0 the same null array is acceptable: the answer is STATUS_TOO_SMALL and
        // count becomes 1, the capacity needed.
        SideServiceListRecord noEntries{1, 77, nullptr};
        EXPECT_EQ(entry(index, &noEntries), STATUS_MISSING_RECORD);
        EXPECT_EQ(noEntries.count, 77u);
        SideServiceListRecord countOnly{0, 77, nullptr};
        EXPECT_EQ(entry(index, &countOnly), STATUS_TOO_SMALL);
        EXPECT_EQ(countOnly.count, 1u);
    }
    // None of the refused or too small set commands above may have numbered the service, so it
    // still lists -1.
    EXPECT_EQ(listedService().index, -1);
}

// The records are valid here, so the refusal can come from the null module alone. The item count
// keeps its 9, which shows that nothing was written before the refusal.
TEST_F(DriverTest, CommandsOfAModuleRefuseAMissingModule) {
    SideInitRecord init = base.initRecord();
    uint32_t count = 9;
    SideItemListRecord items{0, 0, &count};
    SideServiceCommandRecord service{0, 0, REG_CMD_READ_DIRECT, nullptr};
    for (auto [index, record] : std::initializer_list<std::pair<int32_t, void *>>{
             {SIDE_CMD_INIT, &init}, {SIDE_CMD_GET_ITEM_LIST, &items}, {SIDE_CMD_SERVICE_COMMAND, &service}})
        EXPECT_EQ(lib.entry(nullptr, 0, index, record), STATUS_MISSING_RECORD) << "command " << index;
    EXPECT_EQ(count, 9u);
}

TEST_F(DriverTest, FreshServiceListReportsTheUnnumberedRegisterService) {
    SideServiceEntry service;
    // The 0xEE fill makes a write visible: after the call with capacity 0 the name must still hold
    // it, although the entry pointer was valid. The caller learns the needed count from that first
    // call and repeats it with capacity 1.
    std::memset(&service, 0xEE, sizeof service);
    SideServiceListRecord list{0, 0, &service};
    EXPECT_EQ(entry(SIDE_CMD_GET_SERVICE_LIST, &list), STATUS_TOO_SMALL);
    EXPECT_EQ(list.count, 1u);
    EXPECT_EQ(static_cast<unsigned char>(service.name[0]), 0xEEu);

    list.capacity = 1;
    EXPECT_EQ(entry(SIDE_CMD_GET_SERVICE_LIST, &list), STATUS_SUCCESS);
    EXPECT_STREQ(service.name, "REG");
    EXPECT_EQ(service.attribute, 15u);
    EXPECT_EQ(service.index, -1);
}

TEST_F(DriverTest, NumberingRenamesButKeepsTheAttribute) {
    // The fixture passes attribute 7 when it numbers the service. The list must still report 15,
    // so the attribute handed in is ignored while name and index are taken over.
    serve("REG0", 0);
    SideServiceEntry service = listedService();
    EXPECT_STREQ(service.name, "REG0");
    EXPECT_EQ(service.attribute, 15u);
    EXPECT_EQ(service.index, 0);
}

TEST_F(DriverTest, TooSmallCapacityLeavesTheServiceUnnumbered) {
    init();
    // The entry itself is valid and capacity 0 is the sole obstacle, so the index staying -1 shows
    // that the entry was not used.
    SideServiceEntry service{"REG0", 7, 0};
    SideServiceListRecord list{0, 0, &service};
    EXPECT_EQ(entry(SIDE_CMD_SET_SERVICE_LIST, &list), STATUS_TOO_SMALL);
    EXPECT_EQ(list.count, 1u);
    EXPECT_EQ(listedService().index, -1);
}

TEST_F(DriverTest, LongServiceNameIsCutToFifteenCharacters) {
    init();
    SideServiceEntry service;
    // With no terminator in the field, the copy has to stop at the field's bound. What is listed
    // afterwards must be terminated, because the comparison below reads it as a C string.
    std::memset(service.name, 'R', sizeof service.name); // no NUL at all
    service.attribute = 0;
    service.index = 4;
    SideServiceListRecord list{1, 0, &service};
    ASSERT_EQ(entry(SIDE_CMD_SET_SERVICE_LIST, &list), STATUS_SUCCESS);
    EXPECT_EQ(std::string(listedService().name), std::string(15, 'R'));
}

TEST_F(DriverTest, RegServiceGetsMutexAndAreaNamedAfterNewNameAndBoard) {
    serve("REG0", 0);
    // created() is false when open found an existing object, so this shows that numbering already
    // made it. The 5 in the name is the board number of the fixture's base module.
    auto mutex = kernel::NamedMutex::open("mutex_REG0_5");
    ASSERT_NE(mutex, nullptr);
    EXPECT_FALSE(mutex->created());
    auto area = openArea("fm_REG0_5");
    ASSERT_NE(area, nullptr);
    EXPECT_FALSE(area->created());
    const auto *bytes = static_cast<const unsigned char *>(area->data());
    EXPECT_EQ(bytes[0], 0u); // mainFound
    // The nine tail words follow the first four bytes: word 0 lies at byte 4 and word 8 at byte
    // 36, which ends the area at byte 40. They start at -1, unlike the zero in byte 0.
    for (size_t i = 0; i < 9; ++i) {
        int32_t tail;
        std::memcpy(&tail, bytes + 4 + 4 * i, 4);
        EXPECT_EQ(tail, -1) << "tail word " << i;
    }
    // Names with the construction-time "REG" are never used.
    auto unrenamed = openArea("fm_REG_5");
    // Opening creates the area if it is absent, so created() being true proves that no one had
    // made it before.
    EXPECT_TRUE(unrenamed->created());
}

// A mutex or area that cannot be had leaves the service serving, unserialised or without
// its area, but never silently: one line each names the object, its file and why.
TEST_F(DriverTest, ObjectsThatCannotBeHadAreNamedInOneLineEach) {
    init();
    char runtime[] = "/tmp/pel_runtime_XXXXXX";
    ASSERT_NE(mkdtemp(runtime), nullptr);
    // The runtime folder is redirected to a place where "pel" is a plain file, so neither the
    // mutex nor the area can be opened below it.
    const std::string folder = std::string(runtime) + "/pel"; // planted: a file, not a folder
    ASSERT_EQ(close(open(folder.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
    const char *previous = getenv("XDG_RUNTIME_DIR");
    // Copied because the pointer from getenv may no longer be valid once setenv has changed the
    // variable.
    const std::string kept = previous ? previous : "";
    setenv("XDG_RUNTIME_DIR", runtime, 1);
    testing::internal::CaptureStderr();
    const Status numbered = number("REG0", 0);
    const std::string printed = testing::internal::GetCapturedStderr();
    // The environment and the planted files are put back before any further ASSERT. A failing
    // ASSERT returns at once and would leave the redirected variable to the tests that follow in
    // this process.
    if (previous)
        setenv("XDG_RUNTIME_DIR", kept.c_str(), 1);
    else
        unsetenv("XDG_RUNTIME_DIR");
    unlink(folder.c_str());
    rmdir(runtime);
    ASSERT_EQ(numbered, STATUS_SUCCESS);
    const std::string why = folder + ": is not a folder";
    EXPECT_EQ(printed, "ADMINI[3]: cannot open mutex_REG0_5 (" + why +
                           "); the service's commands run unserialised\n"
                           "ADMINI[3]: cannot open fm_REG0_5 (" +
                           why + "); the service has no shared area\n");
    // Even without mutex and area a direct read must reach the base module and bring back the
    // planted register value.
    RegValueRecord record{1, 2, 0};
    base.registers[{1, 2}] = 0x77;
    EXPECT_EQ(command(REG_CMD_READ_DIRECT, &record), STATUS_SUCCESS);
    EXPECT_EQ(record.value, 0x77u);
}

TEST_F(DriverTest, BoardNumberIsNamedInSignedDecimal) {
    // 0xFFFFFFFE read as a signed 32-bit number is -2, hence "fm_REG3_-2". The area must be found,
    // not created, by the open below.
    base.boardNumber = 0xFFFFFFFE;
    serve("REG3", 3);
    auto area = openArea("fm_REG3_-2");
    EXPECT_FALSE(area->created());
}

TEST_F(DriverTest, ServiceWithoutRegInItsNameGetsNoAreaAndStillServes) {
    serve("ABC", 2);
    EXPECT_STREQ(listedService().name, "ABC");
    // created() being true means the driver made no area for "ABC". The read that follows uses
    // index 2 in the command word, matching the number given above.
    EXPECT_TRUE(openArea("fm_ABC_5")->created());
    RegValueRecord record{1, 2, 0};
    base.registers[{1, 2}] = 0x77;
    EXPECT_EQ(command(sideCommandWord(2, 1), REG_CMD_READ_DIRECT, &record), STATUS_SUCCESS);
    EXPECT_EQ(record.value, 0x77u);
}

TEST_F(DriverTest, AnExistingAreaKeepsItsContent) {
    init();
    // Made before numbering and held open during the test, so the driver attaches to an area that
    // already exists. Its own initial values must then not be applied: all bytes stay 0xAB, also
    // after an availability command.
    auto earlier = kernel::SharedArea::open("fm_REG0_5", REG_AREA_SIZE,
                                            [](void *data, size_t size) { std::memset(data, 0xAB, size); });
    ASSERT_TRUE(earlier->created());
    ASSERT_EQ(number("REG0", 0), STATUS_SUCCESS);
    base.registers[{0, REG_INDIRECT_TYPE_ID}] = TETRAD_TYPE_MAIN;
    AvailabilityRecord availability{};
    ASSERT_EQ(command(SRV_CMD_GET_AVAILABILITY, &availability), STATUS_SUCCESS);
    const auto *bytes = static_cast<const unsigned char *>(earlier->data());
    for (size_t i = 0; i < REG_AREA_SIZE; ++i) EXPECT_EQ(bytes[i], 0xABu) << "byte " << i;
}

TEST_F(DriverTest, RenumberingKeepsServing) {
    serve("REG0", 0);
    ASSERT_EQ(number("REG0", 0), STATUS_SUCCESS);
    RegValueRecord record{0, 0, 0};
    EXPECT_EQ(command(REG_CMD_READ_DIRECT, &record), STATUS_SUCCESS);
    // The second numbering repeats the same name and index. One recorded call is the read itself,
    // so neither numbering may have called the base module.
    EXPECT_EQ(base.calls.size(), 1u);
}

// A command word's 6-bit index reaches the service only under the number it has now.
TEST_F(DriverTest, ANewNumberMovesTheService) {
    serve("REG0", 0);
    // The numbers are chosen to alias if they were cut to six bits: 64 would become 0, -1 would
    // become 63 and 0x40000003 would become 3. The probed indices include all three, so a masked
    // comparison would answer success where STATUS_NOT_FOUND is due. The last row returns to 0 to
    // show that the service can be reached again.
    struct {
        int32_t number;
        uint32_t reached; // the one 6-bit index that reaches the service, or 64 for none
    } cases[] = {{5, 5}, {63, 63}, {64, 64}, {-1, 64}, {0x40000003, 64}, {0, 0}};
    for (const auto &c : cases) {
        ASSERT_EQ(number("REG0", c.number), STATUS_SUCCESS);
        for (uint32_t index : {0u, 3u, 5u, 63u}) {
            RegValueRecord record{0, 0, 0};
            EXPECT_EQ(command(sideCommandWord(index, 1), REG_CMD_READ_DIRECT, &record),
                      index == c.reached ? STATUS_SUCCESS : STATUS_NOT_FOUND)
                << "numbered " << c.number << ", index " << index;
        }
    }
}

TEST_F(DriverTest, ServiceCommandsReachOnlyANumberedService) {
    init();
    RegValueRecord record{0, 0, 0};
    EXPECT_EQ(command(sideCommandWord(0, 1), REG_CMD_READ_DIRECT, &record), STATUS_NOT_FOUND);
    ASSERT_EQ(number("REG0", 0), STATUS_SUCCESS);
    EXPECT_EQ(command(0x00010000, REG_CMD_READ_DIRECT, &record), STATUS_NOT_FOUND);
    // Both commands so far were refused, and neither may have reached the base module.
    EXPECT_TRUE(base.calls.empty());
    // Every bit but the service index set: service 0, access mode 3, which admits a write.
    EXPECT_EQ(command(~(SIDE_SERVICE_INDEX_MASK << SIDE_SERVICE_INDEX_SHIFT), REG_CMD_WRITE_DIRECT, &record),
              STATUS_SUCCESS);
    ASSERT_EQ(base.calls.size(), 1u);
    EXPECT_EQ(base.calls[0].subCommand, REG_SUB_WRITE_DIRECT);
}

TEST_F(DriverTest, RecordCodeAndParametersSurviveAServiceCommand) {
    serve();
    RegValueRecord parameters{0, 0, 0};
    // The record belongs to the caller. Its code, parameter pointer and the unused word 0xDEAD
    // must come back as they went in.
    SideServiceCommandRecord record{sideCommandWord(0, 1), 0xDEAD, REG_CMD_READ_INDIRECT, &parameters};
    EXPECT_EQ(entry(SIDE_CMD_SERVICE_COMMAND, &record), STATUS_SUCCESS);
    EXPECT_EQ(record.code, REG_CMD_READ_INDIRECT);
    EXPECT_EQ(record.parameters, &parameters);
    EXPECT_EQ(record.unused, 0xDEADu);
}

TEST_F(DriverTest, QueryComparesTheWholeServiceIndex) {
    // Unlike a command word, a query carries a full 32-bit index. So -1 finds the service while it
    // is unnumbered, and 64 does not find it under number 0. The codes 0x904 and 0x905 are not
    // found in either state, whatever the index.
    struct {
        int32_t index;
        uint32_t code;
        Status fresh, numbered;
    } cases[] = {
        {-1, REG_CMD_READ_DIRECT, STATUS_SUCCESS, STATUS_NOT_FOUND},
        {-1, 0x905, STATUS_NOT_FOUND, STATUS_NOT_FOUND},
        {0, REG_CMD_READ_DIRECT, STATUS_NOT_FOUND, STATUS_SUCCESS},
        {0, SRV_CMD_UNSUPPORTED_4, STATUS_NOT_FOUND, STATUS_SUCCESS},
        {0, 0x904, STATUS_NOT_FOUND, STATUS_NOT_FOUND},
        {64, REG_CMD_READ_DIRECT, STATUS_NOT_FOUND, STATUS_NOT_FOUND},
    };
    for (const auto &c : cases) {
        SideCommandQueryRecord query{c.index, 0, c.code};
        EXPECT_EQ(entry(SIDE_CMD_QUERY_COMMAND, &query), c.fresh) << c.index << " " << c.code;
    }
    // The same table runs again after numbering, which swaps the answers for -1 and 0: the old
    // index no longer finds the service.
    serve("REG0", 0);
    for (const auto &c : cases) {
        SideCommandQueryRecord query{c.index, 0, c.code};
        EXPECT_EQ(entry(SIDE_CMD_QUERY_COMMAND, &query), c.numbered) << c.index << " " << c.code;
    }
}

TEST_F(DriverTest, InformationRecordNeedsItsFullSize) {
    // The buffer is 20 bytes longer than the 280 the record needs, so a write past its end shows
    // up in the fill.
    alignas(4) unsigned char bytes[300];
    std::memset(bytes, 0xEE, sizeof bytes);
    auto *info = reinterpret_cast<SideInfoRecord *>(bytes);
    // One byte short of the required size: the call must fail and leave the whole buffer as it
    // was, which the comparison with the copy checks.
    info->size = 279;
    unsigned char before[300];
    std::memcpy(before, bytes, sizeof bytes);
    EXPECT_EQ(entry(SIDE_CMD_GET_INFO, &info), STATUS_TOO_SMALL);
    EXPECT_EQ(std::memcmp(before, bytes, sizeof bytes), 0);

    info->size = 280;
    EXPECT_EQ(entry(SIDE_CMD_GET_INFO, &info), STATUS_SUCCESS);
    // Bytes 4 to 7 keep the fill even on success, so the driver must not simply clear the whole
    // record.
    for (size_t i = 4; i < 8; ++i) EXPECT_EQ(bytes[i], 0xEEu) << "byte " << i;
    EXPECT_EQ(info->identity, 0u);
    EXPECT_STREQ(info->name, "REG-interface");
    uint32_t at160, at164;
    std::memcpy(&at160, bytes + 160, 4);
    std::memcpy(&at164, bytes + 164, 4);
    EXPECT_EQ(at160, 0x00010000u);
    EXPECT_EQ(at164, 0u);
    // The name starts at byte 12 and takes 14 bytes with its NUL, so bytes 26 to 159 must be zero.
    // After the two words at 160 and 164 the zeros go on from 168 to 279, and from 280 the fill
    // must be intact.
    for (size_t i = 12 + sizeof "REG-interface"; i < 160; ++i) EXPECT_EQ(bytes[i], 0u) << "byte " << i;
    for (size_t i = 168; i < 280; ++i) EXPECT_EQ(bytes[i], 0u) << "byte " << i;
    for (size_t i = 280; i < 300; ++i) EXPECT_EQ(bytes[i], 0xEEu) << "byte " << i;
}

TEST_F(DriverTest, VersionRecordGetsItsTwoWordsOnly) {
    SideVersionRecord version;
    std::memset(&version, 0xEE, sizeof version);
    SideVersionRecord *address = &version;
    EXPECT_EQ(entry(SIDE_CMD_GET_VERSION, &address), STATUS_SUCCESS);
    EXPECT_EQ(version.version, 0x00010000u);
    EXPECT_EQ(version.zero, 0u);
    // The remaining words keep the fill, so the record must not be cleared as a whole.
    for (uint32_t word : version.unused) EXPECT_EQ(word, 0xEEEEEEEEu);
}

TEST_F(DriverTest, ItemListIsEmpty) {
    uint32_t count = 99;
    SideItemListRecord list{0, 0, &count};
    EXPECT_EQ(entry(SIDE_CMD_GET_ITEM_LIST, &list), STATUS_SUCCESS);
    EXPECT_EQ(count, 0u);
}

TEST_F(DriverTest, CheckTextNeedsOneCharacter) {
    struct {
        const char *text;
        Status expected;
    } cases[] = {{"", STATUS_EMPTY_TEXT}, {"x", STATUS_SUCCESS_DRIVER}, {"REG0", STATUS_SUCCESS_DRIVER}};
    // Text that is not empty gets STATUS_SUCCESS_DRIVER rather than plain STATUS_SUCCESS, and an
    // empty one has its own status, distinct from that of a null text.
    for (const auto &c : cases) {
        SideTextRecord record{0, c.text};
        EXPECT_EQ(entry(SIDE_CMD_CHECK_TEXT, &record), c.expected) << '"' << c.text << '"';
    }
}

TEST_F(DriverTest, BaseModuleIsNotCalledBeforeInitialisation) {
    // Numbering needs no earlier SIDE_CMD_INIT, and the service is then reachable. A register read
    // gets as far as the service but has no base module to call.
    ASSERT_EQ(number("REG0", 0), STATUS_SUCCESS); // names with board number 0
    RegValueRecord record{0, 0, 0x1234};
    Status status = command(REG_CMD_READ_DIRECT, &record);
    EXPECT_EQ(status, STATUS_NOT_INITIALISED);
    EXPECT_TRUE(statusFailed(status));
    // Availability can be answered without a base module: the command succeeds, and both nines are
    // overwritten with "not available" and the attribute 15.
    AvailabilityRecord availability{9, 9};
    EXPECT_EQ(command(SRV_CMD_GET_AVAILABILITY, &availability), STATUS_SUCCESS);
    EXPECT_EQ(availability.available, 0u);
    EXPECT_EQ(availability.attribute, 15u);
}

TEST_F(DriverTest, RepeatedInitTakesTheNewBaseModule) {
    init();
    FakeBaseModule other(6);
    // The helper cuts the 40 characters to fit the record's text field. The second init must
    // replace board 5 by 6 in the object names and send the read to the new module alone.
    SideInitRecord record = other.initRecord(std::string(40, 't').c_str());
    ASSERT_EQ(entry(SIDE_CMD_INIT, &record), STATUS_SUCCESS);
    ASSERT_EQ(number("REG0", 0), STATUS_SUCCESS);
    EXPECT_FALSE(openArea("fm_REG0_6")->created());
    RegValueRecord value{0, 0, 0};
    EXPECT_EQ(command(REG_CMD_READ_DIRECT, &value), STATUS_SUCCESS);
    EXPECT_TRUE(base.calls.empty());
    EXPECT_EQ(other.calls.size(), 1u);
}

} // namespace
