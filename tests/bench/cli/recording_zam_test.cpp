// What pel_cli makes of start-up's steps: the one line naming the step that kept it from
// "REG0", and the board's shape from the type reads.
#include <gtest/gtest.h>

#include "recording_zam.h"

namespace bench {
namespace {

using StartUp = RecordingZam::StartUp;

StartUp reached() {
    StartUp s;
    s.init = STATUS_SUCCESS;
    s.boardCount = 1;
    s.idCount = 1;
    s.boardId = 3;
    s.board = 0x11;
    s.serviceList = STATUS_SUCCESS;
    s.serviceCount = 1;
    s.service = 0x12;
    return s;
}

TEST(StartUpFailureTest, NamesTheFirstStepThatFailedWithItsStatus) {
    struct Case {
        const char *what;
        void (*change)(StartUp &);
        const char *line; // nullptr: "REG0" was reached
    };
    const Case cases[] = {
        {"reached", [](StartUp &) {}, nullptr},
        {"init failed on the way, REG0 reached", [](StartUp &s) { s.init = STATUS_DRIVER_LOAD_FAILED; }, nullptr},
        {"no board",
         [](StartUp &s) {
             s.init = STATUS_REMOTE_REFUSED;
             s.boardCount = 0;
         },
         "Start-up failed: ZAM_init(\"x.ini\") found no board: status 0xC0000452 STATUS_REMOTE_REFUSED"},
        {"empty id list", [](StartUp &s) { s.idCount = 0; },
         "Start-up failed: ZAM_lidList listed no board of the 1 ZAM_init counted"},
        {"no board handle",
         [](StartUp &s) {
             s.init = STATUS_REMOTE_UNAVAILABLE;
             s.board = 0;
         },
         "Start-up failed: ZAM_open of board 3 gave no handle; ZAM_init answered status 0xC0000450 "
         "STATUS_REMOTE_UNAVAILABLE"},
        {"service list refused", [](StartUp &s) { s.serviceList = STATUS_REMOTE_BROKEN; },
         "Start-up failed: ZAM_serviceList of board 3 answered status 0xC0000453 STATUS_REMOTE_BROKEN"},
        {"no REG0 listed",
         [](StartUp &s) {
             s.serviceCount = 2;
             s.service.reset();
         },
         "Start-up failed: board 3 lists no service \"REG0\" (2 services)"},
        {"capture refused", [](StartUp &s) { s.service = 0; },
         "Start-up failed: ZAM_capture of \"REG0\" on board 3 gave no handle"},
    };
    for (const Case &c : cases) {
        StartUp s = reached();
        c.change(s);
        const std::optional<std::string> line = startUpFailure(s, "x.ini");
        if (c.line)
            EXPECT_EQ(line, std::optional<std::string>(c.line)) << c.what;
        else
            EXPECT_EQ(line, std::nullopt) << c.what;
    }
}

TEST(BoardTetradCountTest, TetradsFromTheFirstOfAnUnbrokenRunOfMissingOnesArePastTheLast) {
    constexpr Status OK = STATUS_SUCCESS, MISSING = STATUS_NO_SUCH_TETRAD, FAULT = STATUS_REGISTER_FAULT;
    struct Case {
        std::vector<Status> answers;
        unsigned tetrads;
    };
    const Case cases[] = {
        {{OK, OK, OK, OK, OK, OK, OK, OK}, 8},
        {{OK, OK, OK, OK, MISSING, MISSING, MISSING, MISSING}, 4},
        {{OK, MISSING, OK, MISSING, MISSING, MISSING, MISSING, MISSING}, 3}, // a hole is no end
        {{OK, OK, FAULT, MISSING, MISSING, MISSING, MISSING, MISSING}, 3},   // a fault is a tetrad
        {{OK, OK, OK, OK, OK, OK, OK, FAULT}, 8},
        {{MISSING, MISSING, MISSING, MISSING, MISSING, MISSING, MISSING, MISSING}, 0},
    };
    for (const Case &c : cases) {
        std::vector<RecordingZam::Command> reads;
        for (uint32_t t = 0; t < c.answers.size(); ++t) reads.push_back({0x902, t, 0x100, c.answers[t]});
        EXPECT_EQ(boardTetradCount(reads), c.tetrads) << ::testing::PrintToString(c.answers);
    }
}

} // namespace
} // namespace bench
