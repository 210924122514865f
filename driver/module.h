// The module of one board: its services and the routing of service commands to them
// (CModule), and the register-service driver's module with its base-module link (CLarvon).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "reg_service.h"
#include "service.h"
#include "side_commands.h"
#include "zam.h"

constexpr size_t MODULE_NAME_SIZE = 32;
constexpr size_t INIT_TEXT_SIZE = 32;

class CModule {
public:
    CModule();
    virtual ~CModule();
    CModule(const CModule &) = delete;
    CModule &operator=(const CModule &) = delete;

    virtual void getServiceList(SideServiceEntry *entries);
    // Inline, so that a direct call (on a CLarvon) takes the routing and the dispatch in.
    ZAM_NODISCARD virtual Status routeCommand(uint32_t commandWord, uint32_t code, void *parameters,
                                              ServiceReplyPair *reply) {
        CService *service = routes_[(commandWord >> SIDE_SERVICE_INDEX_SHIFT) & SIDE_SERVICE_INDEX_MASK];
        if (!service) return STATUS_NOT_FOUND;
        uint32_t accessMode = (commandWord >> SIDE_ACCESS_MODE_SHIFT) & SIDE_ACCESS_MODE_MASK;
        return service->dispatch(this, code, accessMode, parameters, reply);
    }
    ZAM_NODISCARD virtual Status queryCommand(int32_t serviceIndex, uint32_t code);
    // Inline and not virtual: every REG command ends here, and modules differ only in the
    // callback they were given and in what a call without one answers.
    ZAM_NODISCARD Status callBaseModule(uint32_t subCommand, void *record) {
        if (!baseCallback) return missingBaseStatus_;
        return baseCallback(baseContext, 0, subCommand, record);
    }

    void setServiceList(const SideServiceEntry *entries);
    void addService(CService *service);

    char name[MODULE_NAME_SIZE];
    uint32_t reserved[3];
    uint32_t boardNumber;
    uint32_t itemCount;
    BaseModuleCallback baseCallback = nullptr; // set by SIDE_CMD_INIT
    void *baseContext = nullptr;
    std::vector<CService *> services; // refers to the services, does not own them

protected:
    // What callBaseModule answers before a callback is set.
    explicit CModule(Status missingBaseStatus);

private:
    Status missingBaseStatus_;
    // The first service of `services` with each 6-bit index, kept by addService and
    // setServiceList: a command word's index finds its service without a search.
    void rebuildRoutes();
    static constexpr size_t ROUTE_COUNT = SIDE_SERVICE_INDEX_MASK + 1;
    CService *routes_[ROUTE_COUNT] = {};
};

// Final, so that the exports' calls on it are direct.
class CLarvon final : public CModule {
public:
    CLarvon();
    ~CLarvon() override;

    ZAM_NODISCARD Status createServices();

    uint32_t deviceId;
    char initText[INIT_TEXT_SIZE];
    std::unique_ptr<CRegSrv> regService;
};
