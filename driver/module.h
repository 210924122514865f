// The module of one board: its services and the routing of service commands to them
// (CModule), and the register-service driver's module with its base-module link (CLarvon).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "reg_service.h"
#include "service.h"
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
    virtual Status routeCommand(uint32_t commandWord, uint32_t code, void *parameters,
                                ServiceReplyPair *reply);
    virtual Status queryCommand(int32_t serviceIndex, uint32_t code);
    virtual Status callBaseModule(uint32_t subCommand, void *record);

    void setServiceList(const SideServiceEntry *entries);

    char name[MODULE_NAME_SIZE];
    uint32_t reserved[3];
    uint32_t boardNumber;
    uint32_t itemCount;
    std::vector<CService *> services;   // refers to the services, does not own them
};

class CLarvon : public CModule {
public:
    CLarvon();
    ~CLarvon() override;

    Status routeCommand(uint32_t commandWord, uint32_t code, void *parameters,
                        ServiceReplyPair *reply) override;
    Status callBaseModule(uint32_t subCommand, void *record) override;

    Status createServices();

    uint32_t deviceId;
    char initText[INIT_TEXT_SIZE];
    BaseModuleCallback baseCallback;
    void *baseContext;
    std::unique_ptr<CRegSrv> regService;
};
