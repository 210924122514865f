// A service class that registers a command code the process-wide table lacks: the
// service reports it through its build status, and the host process goes on.
#include <gtest/gtest.h>

#include "module.h"
#include "reg_service.h"
#include "service.h"

namespace {

class CStrayService : public CService {
public:
    CStrayService(CModule *owner, uint32_t code) : CService(owner) {
        registerCommand(serviceCommandEntry(code), static_cast<ServiceCommandHandler>(&CStrayService::stray));
    }
    Status stray(CModule *, ServiceReplyPair *, uint32_t, void *) { return STATUS_SUCCESS; }
};

class ServiceRegistrationTest : public ::testing::TestWithParam<uint32_t> {
protected:
    CModule module;
};

TEST_P(ServiceRegistrationTest, ACodeOutsideTheTableFailsTheServiceNotTheProcess) {
    const uint32_t code = GetParam();
    CStrayService service(&module, code);
    EXPECT_EQ(service.buildStatus, STATUS_NOT_FOUND);
    EXPECT_EQ(service.hasCommand(code), STATUS_NOT_FOUND);
    EXPECT_EQ(service.hasCommand(SRV_CMD_NOOP_2), STATUS_SUCCESS) << "the generic commands came before";
}

INSTANTIATE_TEST_SUITE_P(Codes, ServiceRegistrationTest,
                         ::testing::Values(0u, 5u, 0x904u, 0x905u, 0x90Au, 0xFFFFFFFFu));

TEST(ServiceBuildTest, TheDriversOwnServicesBuild) {
    CModule module;
    CService plain(&module);
    CRegSrv reg(&module);
    EXPECT_EQ(plain.buildStatus, STATUS_SUCCESS);
    EXPECT_EQ(reg.buildStatus, STATUS_SUCCESS);
}

} // namespace
