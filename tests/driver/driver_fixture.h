// A module created through the exports, initialised with a fake base module.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "fake_base_module.h"
#include "larvon_loader.h"
#include "shared_area.h"

// The shared content is followed by nine 32-bit tail words. Tests that open an area themselves
// must ask for this same size.
constexpr size_t REG_AREA_SIZE = sizeof(RegSharedContent) + 9 * sizeof(int32_t);

// Valid while a test is running, since gtest has no current test outside of one.
inline std::string currentTestName() {
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(info->test_suite_name()) + "_" + info->name();
}

class DriverTest : public ::testing::Test {
private:
    ObjectNames objectNames_; // before the module, so that it goes after it

protected:
    const LarvonLibrary &lib = LarvonLibrary::get();
    // Board number 5 ends up in the object names after init, as in "fm_REG0_5".
    FakeBaseModule base{5};
    void *module = nullptr;

    void SetUp() override {
        isolateObjectNames(objectNames_, currentTestName());
        ASSERT_EQ(lib.initData(&module, 0, 0, 0), STATUS_SUCCESS);
        ASSERT_NE(module, nullptr);
    }
    void TearDown() override {
        // Null when creation failed in SetUp; TearDown still runs then and has nothing to clean
        // up.
        if (module) {
            EXPECT_EQ(entry(SIDE_CMD_CLEANUP, nullptr), STATUS_SUCCESS);
        }
    }

    Status entry(int32_t index, void *record) { return lib.entry(module, 0, index, record); }

    void init() {
        SideInitRecord record = base.initRecord();
        // A failing ASSERT leaves this helper but not the test that called it.
        ASSERT_EQ(entry(SIDE_CMD_INIT, &record), STATUS_SUCCESS);
    }
    // The default attribute 7 differs from the 15 the service reports, so a driver that took it
    // over would be noticed. A name that fills the field is copied without a NUL; shorter ones end
    // in the zeros of the cleared entry.
    Status number(const char *name, int32_t index, uint32_t attribute = 7) {
        SideServiceEntry service{};
        std::memcpy(service.name, name, std::min(std::strlen(name), sizeof service.name));
        service.attribute = attribute;
        service.index = index;
        SideServiceListRecord list{1, 0, &service};
        return entry(SIDE_CMD_SET_SERVICE_LIST, &list);
    }
    // Initialised and numbered: the state in which the shell sends service commands.
    void serve(const char *name = "REG0", int32_t index = 0) {
        init();
        ASSERT_EQ(number(name, index), STATUS_SUCCESS);
    }
    // Works before numbering too and then returns index -1.
    SideServiceEntry listedService() {
        SideServiceEntry service{};
        SideServiceListRecord list{1, 0, &service};
        EXPECT_EQ(entry(SIDE_CMD_GET_SERVICE_LIST, &list), STATUS_SUCCESS);
        EXPECT_EQ(list.count, 1u);
        return service;
    }
    Status command(uint32_t commandWord, uint32_t code, void *parameters) {
        SideServiceCommandRecord record{commandWord, 0, code, parameters};
        return entry(SIDE_CMD_SERVICE_COMMAND, &record);
    }
    // Addresses service index 0 with access mode 1, so the service must have been numbered 0
    // first.
    Status command(uint32_t code, void *parameters) { return command(sideCommandWord(0, 1), code, parameters); }

    // Opens a named area of the register-service size, as a second user would.
    static std::unique_ptr<kernel::SharedArea> openArea(const char *name) {
        // Creates the area when it is absent; callers look at created() to tell whether the driver
        // had made it.
        auto area = kernel::SharedArea::open(name, REG_AREA_SIZE);
        EXPECT_NE(area, nullptr);
        return area;
    }
};
