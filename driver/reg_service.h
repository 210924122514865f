// The register service "REG": the eight REG commands, each carried out by one call of
// the base module, and the availability query that looks for the MAIN tetrad.
#pragma once

#include <cstdint>

#include "service.h"

constexpr uint32_t REG_SERVICE_ATTRIBUTE = 15;
constexpr uint32_t MAIN_SEARCH_TETRADS = 16;

class CRegSrv : public CService {
public:
    explicit CRegSrv(CModule *module);

    Status getAvailability(CModule *module, ServiceReplyPair *reply, uint32_t code, void *parameters) override;
    int32_t findMainTetrad(CModule *module);

    Status readDirect(CModule *module, ServiceReplyPair *reply, uint32_t code, void *parameters);
    Status readDirectBlock(CModule *module, ServiceReplyPair *reply, uint32_t code, void *parameters);
    Status readIndirect(CModule *module, ServiceReplyPair *reply, uint32_t code, void *parameters);
    Status readIndirectBlock(CModule *module, ServiceReplyPair *reply, uint32_t code, void *parameters);
    Status writeDirect(CModule *module, ServiceReplyPair *reply, uint32_t code, void *parameters);
    Status writeDirectBlock(CModule *module, ServiceReplyPair *reply, uint32_t code, void *parameters);
    Status writeIndirect(CModule *module, ServiceReplyPair *reply, uint32_t code, void *parameters);
    Status writeIndirectBlock(CModule *module, ServiceReplyPair *reply, uint32_t code, void *parameters);

    int32_t mainTetrad;

private:
    Status readRegister(CModule *module, uint32_t subCommand, void *parameters);
    Status writeRegister(CModule *module, uint32_t subCommand, void *parameters);
    Status transferBlock(CModule *module, uint32_t subCommand, void *parameters);
};
