// The register service "REG": the eight REG commands, each carried out by one call of
// the base module, and the availability query that looks for the MAIN tetrad.
#pragma once

#include <cstdint>

#include "service.h"

constexpr uint32_t REG_SERVICE_ATTRIBUTE = 15;
// Exclusive bound, so tetrads 0 to 15 are probed. It has to cover board::MAX_TETRADS, or a MAIN at
// a higher number would go unnoticed.
constexpr uint32_t MAIN_SEARCH_TETRADS = 16;

class CRegSrv : public CService {
public:
    explicit CRegSrv(CModule *module);

    ZAM_NODISCARD Status getAvailability(CModule *module, ServiceReplyPair *reply, uint32_t code,
                                         void *parameters) override;
    // Returns the tetrad number, or -1 when there is no match or a read fails. It does not store
    // the result; getAvailability does that.
    int32_t findMainTetrad(CModule *module);

    // The handlers ignore reply and code. The single forms expect a RegValueRecord in parameters
    // and the block forms a RegBufferRecord; the pointer is cast unseen, so code and record type
    // must agree.
    ZAM_NODISCARD Status readDirect(CModule *module, ServiceReplyPair *reply, uint32_t code, void *parameters);
    ZAM_NODISCARD Status readDirectBlock(CModule *module, ServiceReplyPair *reply, uint32_t code, void *parameters);
    ZAM_NODISCARD Status readIndirect(CModule *module, ServiceReplyPair *reply, uint32_t code, void *parameters);
    ZAM_NODISCARD Status readIndirectBlock(CModule *module, ServiceReplyPair *reply, uint32_t code, void *parameters);
    ZAM_NODISCARD Status writeDirect(CModule *module, ServiceReplyPair *reply, uint32_t code, void *parameters);
    ZAM_NODISCARD Status writeDirectBlock(CModule *module, ServiceReplyPair *reply, uint32_t code, void *parameters);
    ZAM_NODISCARD Status writeIndirect(CModule *module, ServiceReplyPair *reply, uint32_t code, void *parameters);
    ZAM_NODISCARD Status writeIndirectBlock(CModule *module, ServiceReplyPair *reply, uint32_t code, void *parameters);

    // Holds -1 until an availability query finds MAIN, and again after one that does not.
    int32_t mainTetrad;

private:
    ZAM_NODISCARD Status readRegister(CModule *module, uint32_t subCommand, void *parameters);
    ZAM_NODISCARD Status writeRegister(CModule *module, uint32_t subCommand, void *parameters);
    ZAM_NODISCARD Status transferBlock(CModule *module, uint32_t subCommand, void *parameters);
};
