// A base module that records every call of the driver and answers register reads
// from a small table, with a failure that can be planted at one tetrad.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "reg_commands.h"
#include "side_commands.h"
#include "zam.h"

struct BaseCall {
    uint32_t zero;
    uint32_t subCommand;
    BaseRegRecord record; // as the driver handed it in
};

struct FakeBaseModule {
    // The driver reads the board number from byte 48 of the object the context names.
    unsigned char header[BASE_MODULE_BOARD_NUMBER_OFFSET] = {};
    uint32_t boardNumber = 0;

    std::vector<BaseCall> calls;
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> registers; // (tetrad, reg) -> value
    Status answer = STATUS_SUCCESS;                              // for every call
    int64_t failAtTetrad = -1;                                   // answer STATUS_REGISTER_FAULT there
    std::function<void(BaseRegRecord *)> onCall;                 // runs inside the call

    explicit FakeBaseModule(uint32_t board = 0) : boardNumber(board) {}

    static uint32_t callback(void *context, uint32_t zero, uint32_t subCommand, void *record) {
        auto *self = static_cast<FakeBaseModule *>(context);
        auto *reg = static_cast<BaseRegRecord *>(record);
        self->calls.push_back({zero, subCommand, *reg});
        if (self->failAtTetrad >= 0 && reg->tetrad == self->failAtTetrad) return STATUS_REGISTER_FAULT;
        if (subCommand == REG_SUB_READ_DIRECT || subCommand == REG_SUB_READ_INDIRECT) {
            auto found = self->registers.find({reg->tetrad, reg->reg});
            reg->value = found == self->registers.end() ? 0 : found->second;
        }
        if (self->onCall) self->onCall(reg);
        return self->answer;
    }

    SideInitRecord initRecord(const char *text = "fake base module") {
        SideInitRecord record{};
        record.context = this;
        record.callback = &FakeBaseModule::callback;
        std::strncpy(record.text, text, sizeof record.text - 1);
        return record;
    }
};
