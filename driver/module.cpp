/*
 * Keeps a module's services and the table that leads from a service index to its service. The list
 * holds plain pointers; the register service itself belongs to CLarvon, which creates it and adds
 * it to the list. Numbering the services renames them, gives register services their shared area
 * and then rebuilds the table, which must follow every change of list or index.
 */
#include "module.h"

#include <cstdio>
#include <cstring>

#include "side_commands.h"

namespace {

// "REG" services get their mutex and shared area when numbered; this is their content.
const RegSharedContent initialRegContent{};

bool nameContainsReg(const char *serviceName) { return std::strstr(serviceName, REG_SERVICE_NAME_MARK) != nullptr; }

} // namespace

// A bare module has no base module behind it, so a call to it does nothing and succeeds.
CModule::CModule() : CModule(STATUS_SUCCESS) {}

CModule::CModule(Status missingBaseStatus)
    : reserved{0, 0, 0}, boardNumber(0), itemCount(0), missingBaseStatus_(missingBaseStatus) {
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
        // Tests the name just given, not the old one; "REG" may stand anywhere in it.
        if (nameContainsReg(service->name)) {
            service->createSharedArea(&initialRegContent, sizeof initialRegContent);
            service->setPropDlgEntry(&SIDE_propDlg);
        }
    }
    rebuildRoutes();
}

void CModule::addService(CService *service) {
    services.push_back(service);
    rebuildRoutes();
}

// Clears the table first, so no old index keeps a route. Of two services with index 3 the earlier
// wins; an index outside the table gets no route, though queryCommand still finds it.
void CModule::rebuildRoutes() {
    for (CService *&route : routes_) route = nullptr;
    for (CService *service : services) {
        int32_t index = service->index;
        if (index >= 0 && size_t(index) < ROUTE_COUNT && !routes_[index]) routes_[index] = service;
    }
}

Status CModule::queryCommand(int32_t serviceIndex, uint32_t code) {
    for (CService *service : services)
        if (service->index == serviceIndex) return service->hasCommand(code);
    return STATUS_NOT_FOUND;
}

CLarvon::CLarvon() : CModule(STATUS_NOT_INITIALISED), deviceId(0), initText{} {}

CLarvon::~CLarvon() { regService.reset(); }

Status CLarvon::createServices() {
    try {
        auto service = std::make_unique<CRegSrv>(this);
        if (statusFailed(service->buildStatus)) return service->buildStatus;
        // Added while the local pointer still owns it: if the list cannot grow, the service is
        // freed on the way out.
        addService(service.get());
        regService = std::move(service);
    } catch (const std::bad_alloc &) {
        return STATUS_NO_MEMORY;
    }
    return STATUS_SUCCESS;
}
