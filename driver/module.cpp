#include "module.h"

#include <cstdio>
#include <cstring>

#include "side_commands.h"

namespace {

// "REG" services get their mutex and shared area when numbered; this is their content.
const RegSharedContent initialRegContent{};

bool namesRegService(const char *serviceName) { return std::strstr(serviceName, "REG") != nullptr; }

} // namespace

CModule::CModule() : reserved{0, 0, 0}, boardNumber(0), itemCount(0) {
    copyTextField(name, sizeof name, "CMODULE_0000", SIZE_MAX);
}

CModule::~CModule() = default;

void CModule::getServiceList(SideServiceEntry *entries) {
    for (size_t i = 0; i < services.size(); ++i) {
        const CService *service = services[i];
        copyTextField(entries[i].name, sizeof entries[i].name, service->name, sizeof service->name);
        entries[i].attribute = service->attribute;
        entries[i].index = service->index;
    }
}

void CModule::setServiceList(const SideServiceEntry *entries) {
    for (size_t i = 0; i < services.size(); ++i) {
        CService *service = services[i];
        // Renamed first, so that its kernel objects carry the shell's name.
        service->setName(entries[i].name);
        service->index = entries[i].index;
        if (namesRegService(service->name)) {
            service->createSharedArea(&initialRegContent, sizeof initialRegContent);
            service->setPropDlgEntry(&SIDE_propDlg);
        }
    }
}

Status CModule::routeCommand(uint32_t commandWord, uint32_t code, void *parameters, ServiceReplyPair *reply) {
    int32_t serviceIndex = static_cast<int32_t>((commandWord >> SIDE_SERVICE_INDEX_SHIFT) & SIDE_SERVICE_INDEX_MASK);
    uint32_t accessMode = (commandWord >> SIDE_ACCESS_MODE_SHIFT) & SIDE_ACCESS_MODE_MASK;
    for (CService *service : services)
        if (service->index == serviceIndex) return service->dispatch(this, code, accessMode, parameters, reply);
    return STATUS_NOT_FOUND;
}

Status CModule::queryCommand(int32_t serviceIndex, uint32_t code) {
    for (CService *service : services)
        if (service->index == serviceIndex) return service->hasCommand(code);
    return STATUS_NOT_FOUND;
}

Status CModule::callBaseModule(uint32_t, void *) { return STATUS_SUCCESS; }

CLarvon::CLarvon() : deviceId(0), initText{}, baseCallback(nullptr), baseContext(nullptr) {}

CLarvon::~CLarvon() { regService.reset(); }

Status CLarvon::routeCommand(uint32_t commandWord, uint32_t code, void *parameters, ServiceReplyPair *reply) {
    return CModule::routeCommand(commandWord, code, parameters, reply);
}

Status CLarvon::callBaseModule(uint32_t subCommand, void *record) {
    if (!baseCallback) return STATUS_NOT_INITIALISED;
    return baseCallback(baseContext, 0, subCommand, record);
}

Status CLarvon::createServices() {
    try {
        auto service = std::make_unique<CRegSrv>(this);
        if (statusFailed(service->buildStatus)) return service->buildStatus;
        services.push_back(service.get());
        regService = std::move(service);
    } catch (const std::bad_alloc &) {
        return STATUS_NO_MEMORY;
    }
    return STATUS_SUCCESS;
}
