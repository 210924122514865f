// SIDE_entry of the register driver, fed sequences of the shell's driver commands decoded
// from the input, against a recording base module. The driver trusts its client's addresses,
// so every record and buffer here is one a real shell could pass: the values are fuzzed,
// the pointers are real (or null, which the driver refuses). Every REG command must reach
// the base module as the client's words, unchanged, and hand back the base module's answer.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "fake_base_module.h"
#include "fuzz_input.h"
#include "reg_commands.h"
#include "scoped_object_namespace.h"
#include "side_commands.h"
#include "zam.h"

// The shell's print, which the driver calls when it runs out of memory.
extern "C" uint32_t ZAMI_print(uint32_t, const char *source, const char *message) {
    // The driver has to name both the source and the message. A null in either place aborts, which
    // the fuzzer reports as a failing input.
    if (!source || !message) {
        std::fprintf(stderr, "SIDE_entry: ZAMI_print without a source or a message\n");
        std::abort();
    }
    return STATUS_SUCCESS;
}

namespace {

constexpr size_t MODULE_SLOTS = 2; // two modules may share a board's named objects
// Bounds the work one input can cause; a run ends after 64 steps or when the input is used up,
// whichever comes first.
constexpr size_t MAX_STEPS = 64;
constexpr uint32_t MAX_BUFFER_BYTES = 4096;
constexpr uint32_t MAX_LIST_ENTRIES = 4;
constexpr uint32_t BOARD_NUMBERS = 4;
constexpr uint32_t SERVICE_INDICES = 8; // the commands' indices, so that routing finds them

// Aborting is what turns a broken rule into a finding. The detail is printed in hex and holds
// whichever status, command code, count or index the caller was judging.
[[noreturn]] void broken(const char *what, uint32_t detail) {
    std::fprintf(stderr, "SIDE_entry: %s (0x%X)\n", what, detail);
    std::abort();
}

// Decides two things in serviceCommand: whether the command carries a value record or a buffer
// record, and which of the client's words are compared afterwards.
enum class RegKind { ReadValue, WriteValue, ReadBlock, WriteBlock };

// Pairs the code a client sends with the sub-command that the base module must then receive.
struct RegCommand {
    uint32_t code;
    uint32_t subCommand;
    RegKind kind;
};

// Serves both to choose commands in commandCode and to judge them in serviceCommand. The row
// number is part of the input format, so adding or moving a row changes how existing inputs
// decode.
constexpr RegCommand regCommands[] = {
    {REG_CMD_READ_DIRECT, REG_SUB_READ_DIRECT, RegKind::ReadValue},
    {REG_CMD_READ_DIRECT_BLOCK, REG_SUB_READ_DIRECT_BLOCK, RegKind::ReadBlock},
    {REG_CMD_READ_INDIRECT, REG_SUB_READ_INDIRECT, RegKind::ReadValue},
    {REG_CMD_READ_INDIRECT_BLOCK, REG_SUB_READ_INDIRECT_BLOCK, RegKind::ReadBlock},
    {REG_CMD_WRITE_DIRECT, REG_SUB_WRITE_DIRECT, RegKind::WriteValue},
    {REG_CMD_WRITE_DIRECT_BLOCK, REG_SUB_WRITE_DIRECT_BLOCK, RegKind::WriteBlock},
    {REG_CMD_WRITE_INDIRECT, REG_SUB_WRITE_INDIRECT, RegKind::WriteValue},
    {REG_CMD_WRITE_INDIRECT_BLOCK, REG_SUB_WRITE_INDIRECT_BLOCK, RegKind::WriteBlock},
};

// One of these is planted before each service command, so a driver that made up its own status
// would be noticed whenever it differed from the planted one.
constexpr Status baseAnswers[] = {STATUS_SUCCESS, STATUS_REGISTER_FAULT, STATUS_FIFO_OVERFLOW, STATUS_FIFO_UNDERFLOW,
                                  STATUS_NO_SUCH_TETRAD};

// A choice byte of 0 to 4 picks one of these; larger bytes make serviceEntries fill the name with
// raw input instead.
const char *const serviceNames[] = {"REG0", "REG1", "REG31", "xREGx", "ADC"};

// A null module marks the slot as free. The pointer is set by create and cleared by cleanup, and
// the other operations rely on that to skip free slots.
struct Slot {
    void *module = nullptr;
};

// Runs one input from start to end. Both slots share the same list of base modules, since either
// module may end up calling any of them.
class Session {
public:
    explicit Session(FuzzInput &in) : in_(in) {}
    // Modules still alive at the end of the input are cleaned up here. The destructor's body runs
    // before the members are destroyed, so the base modules still exist while SIDE_entry runs.
    ~Session() {
        for (Slot &slot : slots_)
            if (slot.module) cleanup(slot);
    }

    void run() {
        for (size_t step = 0; step < MAX_STEPS && !in_.empty(); ++step) {
            // The low four bits choose the operation, bit 4 the slot and bit 5 the way of
            // creation. For example 0x30 is operation 0 on slot 1 through SIDE_initAuto, and 0x01
            // is an init on slot 0.
            const uint8_t op = in_.byte();
            Slot &slot = slots_[(op >> 4) % MODULE_SLOTS];
            if (op % 16 == 0) {
                create(slot, op & 0x20);
            } else if (!slot.module) {
                // With no module in the slot the step costs just its op byte. This holds for
                // operation 13 too, although it passes a null module itself.
                continue;
            } else {
                switch (op % 16) {
                case 1:
                    init(slot);
                    break;
                case 2:
                    setServiceList(slot);
                    break;
                case 3:
                    getServiceList(slot);
                    break;
                case 4:
                case 5:
                case 6:
                    serviceCommand(slot);
                    break;
                case 7:
                    queryCommand(slot);
                    break;
                case 8:
                    getInfo(slot);
                    break;
                case 9:
                    getVersion(slot);
                    break;
                case 10:
                    checkText(slot);
                    break;
                case 11:
                    getItemList(slot);
                    break;
                case 12:
                    anyCommand(slot.module);
                    break;
                case 13:
                    anyCommand(nullptr);
                    break;
                case 14:
                    cleanup(slot);
                    break;
                default:
                    break;
                }
            }
        }
    }

private:
    FuzzInput &in_;
    Slot slots_[MODULE_SLOTS];
    std::vector<std::unique_ptr<FakeBaseModule>> bases_; // live as long as any module may call them

    // The second argument is fixed at 0; callers vary the module, the command index and the
    // record.
    Status entry(void *module, int32_t index, void *record) { return SIDE_entry(module, 0, index, record); }

    // An occupied slot is left alone before anything more is read, because overwriting its pointer
    // would lose a module that was not cleaned up.
    void create(Slot &slot, bool automatic) {
        if (slot.module) return;
        auto initFn = automatic ? &SIDE_initAuto : &SIDE_initData;
        // One byte value in 256 tries the null address, which both creation functions must refuse
        // with STATUS_MISSING_RECORD.
        if (in_.byte() == 0xFF) {
            if (initFn(nullptr, 0, 0, 0) != STATUS_MISSING_RECORD) broken("created a module into no address", 0);
            return;
        }
        // The first two words are read in statements of their own and only the third inside the
        // call, so the order of reading is fixed.
        const uint32_t first = in_.word();
        const uint32_t second = in_.word();
        Status status = initFn(&slot.module, first, second, in_.word());
        if (status != STATUS_SUCCESS) broken("could not create a module", status);
        if (!slot.module) broken("created no module", status);
    }

    // Each init brings a new base module, so a module may be initialised repeatedly. Form 1 drops
    // the callback and must still succeed, form 2 passes no record and must be refused, and other
    // forms pass the record whole.
    void init(Slot &slot) {
        auto base = std::make_unique<FakeBaseModule>(in_.below(BOARD_NUMBERS));
        // The lambda keeps the raw pointer. Moving the unique_ptr into bases_ later does not move
        // the object itself, so the pointer stays good.
        base->onCall = [base = base.get()](BaseRegRecord *record) { touchBuffer(*base, record); };
        SideInitRecord record = base->initRecord();
        in_.bytes(record.text, sizeof record.text); // not always NUL-terminated
        const uint8_t form = in_.byte();
        if (form == 1) record.callback = nullptr;
        Status status = entry(slot.module, SIDE_CMD_INIT, form == 2 ? nullptr : &record);
        if (form == 2 ? status != STATUS_MISSING_RECORD : status != STATUS_SUCCESS)
            broken("SIDE_CMD_INIT answered", status);
        // Kept whatever the form was, and not dropped at a later init or cleanup, so a driver that
        // still holds the earlier callback calls a live object.
        bases_.push_back(std::move(base));
    }

    // A block's base module moves every byte of the client's buffer, as the board does.
    static void touchBuffer(FakeBaseModule &base, BaseRegRecord *record) {
        // Volatile keeps the loads of the write case, whose results are thrown away, from being
        // optimised out; without them a wrong buffer or size could go unnoticed.
        auto *bytes = static_cast<volatile uint8_t *>(record->buffer);
        if (!bytes) return;
        switch (base.calls.back().subCommand) { // the call being made
        case REG_SUB_READ_DIRECT_BLOCK:
        case REG_SUB_READ_INDIRECT_BLOCK:
            for (uint32_t i = 0; i < record->size; ++i) bytes[i] = uint8_t(i);
            break;
        case REG_SUB_WRITE_DIRECT_BLOCK:
        case REG_SUB_WRITE_INDIRECT_BLOCK:
            for (uint32_t i = 0; i < record->size; ++i) (void)bytes[i];
            break;
        default:
            break;
        }
    }

    std::vector<SideServiceEntry> serviceEntries(uint32_t capacity) {
        std::vector<SideServiceEntry> entries(capacity);
        for (SideServiceEntry &e : entries) {
            // Values 0 to 4 give a known name, for which strncpy also fills the rest of the field
            // with zeros.
            const uint8_t choice = in_.byte();
            if (choice < std::size(serviceNames))
                std::strncpy(e.name, serviceNames[choice], sizeof e.name);
            else
                in_.bytes(e.name, sizeof e.name); // any 16 bytes, not always NUL-terminated
            e.attribute = in_.word();
            // Bytes below 0xF0 give an index from 0 to 7, the range that commands use; the other
            // 16 byte values give a raw word, which may turn out negative.
            e.index = in_.byte() < 0xF0 ? int32_t(in_.below(SERVICE_INDICES)) : int32_t(in_.word());
        }
        return entries;
    }

    void setServiceList(Slot &slot) {
        // Gives 0 to 4 entries. With none the list carries a null pointer rather than the data
        // pointer of an empty vector.
        const uint32_t capacity = in_.below(MAX_LIST_ENTRIES + 1);
        std::vector<SideServiceEntry> entries = serviceEntries(capacity);
        // Braced initialisers are evaluated from left to right, so reading the input inside them
        // decodes the same way everywhere, unlike function arguments.
        SideServiceListRecord list{capacity, in_.word(), capacity ? entries.data() : nullptr};
        Status status = entry(slot.module, SIDE_CMD_SET_SERVICE_LIST, &list);
        if (status == STATUS_SUCCESS && list.count > capacity)
            broken("took more services than the list holds", list.count);
    }

    // The count going in is an arbitrary word and the entry pointer may be null even with a
    // nonzero capacity. The driver's answer is judged only when it reports success.
    void getServiceList(Slot &slot) {
        const uint32_t capacity = in_.below(MAX_LIST_ENTRIES + 1);
        std::vector<SideServiceEntry> entries(capacity);
        const uint32_t count = in_.word();
        const bool withEntries = in_.byte() != 0;
        SideServiceListRecord list{capacity, count, capacity && withEntries ? entries.data() : nullptr};
        Status status = entry(slot.module, SIDE_CMD_GET_SERVICE_LIST, &list);
        if (status == STATUS_SUCCESS && list.count > capacity)
            broken("listed more services than the list holds", list.count);
        // The entries start as zeros, so a name that the driver did not write passes; what this
        // catches is a copied name that fills all its bytes.
        for (uint32_t i = 0; status == STATUS_SUCCESS && i < list.count; ++i)
            if (!std::memchr(entries[i].name, 0, sizeof entries[i].name)) broken("listed a name without its NUL", i);
    }

    // Values are read one statement at a time: the order of function arguments is the
    // compiler's, and an input must decode alike under clang and g++.
    uint32_t commandWord() {
        // A first byte from 0xF0 up gives a raw word; otherwise the word is built from a service
        // index of 0 to 7 and a second part of 0 to 3.
        if (in_.byte() >= 0xF0) return in_.word();
        const uint32_t serviceIndex = in_.below(SERVICE_INDICES);
        return sideCommandWord(serviceIndex, in_.below(4));
    }

    uint32_t commandCode() {
        // Choices 0 to 7 take a table row, 8 to 11 take SRV_CMD_GET_AVAILABILITY plus 0 to 3, and
        // the rest a raw word. Choice 9 thus gives the code one above availability.
        const uint8_t choice = in_.byte();
        if (choice < std::size(regCommands)) return regCommands[choice].code;
        if (choice < std::size(regCommands) + 4) return SRV_CMD_GET_AVAILABILITY + (choice - std::size(regCommands));
        return in_.word();
    }

    // Decodes a command, plants an answer and a register value in every base module, sends the
    // command, then compares what the base modules recorded with what the client sent.
    void serviceCommand(Slot &slot) {
        const uint32_t word = commandWord();
        const uint32_t code = commandCode();
        const bool nullParameters = in_.byte() == 0;
        // Looked up by code and not by the choice byte, because a raw word can also happen to be a
        // REG code and is then held to the same rules.
        const RegCommand *reg = nullptr;
        for (const RegCommand &c : regCommands)
            if (c.code == code) reg = &c;

        // All the records are decoded whatever the code is, so the command chosen does not change
        // how the input after it is read.
        RegValueRecord value{in_.word(), in_.word(), in_.word()};
        std::vector<uint8_t> buffer(in_.below(MAX_BUFFER_BYTES + 1));
        RegBufferRecord block{in_.word(), in_.word(), in_.word(), buffer.empty() ? nullptr : buffer.data(),
                              uint32_t(buffer.size())};
        AvailabilityRecord availability{in_.word(), in_.word()};
        // Codes outside REG and availability get 64 zero bytes as their parameters.
        uint8_t other[64] = {};
        void *parameters = other;
        if (reg)
            parameters = reg->kind == RegKind::ReadBlock || reg->kind == RegKind::WriteBlock
                             ? static_cast<void *>(&block)
                             : static_cast<void *>(&value);
        if (code == SRV_CMD_GET_AVAILABILITY) parameters = &availability;
        if (nullParameters) parameters = nullptr;

        const Status answer = baseAnswers[in_.below(std::size(baseAnswers))];
        const uint32_t planted = in_.word();
        for (auto &base : bases_) {
            // Records of earlier steps are wiped, so every call found after the command was made
            // by this command.
            base->answer = answer;
            base->calls.clear();
            base->registers.clear();
        }
        // Copied before the call because a read command writes its result into the client's
        // record.
        const RegValueRecord sent = value;
        // Planted in all the base modules, since the routing inside the driver decides which of
        // them is called.
        for (auto &base : bases_) base->registers[{value.tetrad, value.reg}] = planted;

        SideServiceCommandRecord record{word, in_.word(), code, parameters};
        const Status status = entry(slot.module, SIDE_CMD_SERVICE_COMMAND, &record);

        std::vector<BaseCall> calls;
        for (auto &base : bases_) calls.insert(calls.end(), base->calls.begin(), base->calls.end());
        // Worked out from the command word by the same shift and mask for raw and built words, so
        // a raw word is checked for routing too.
        const int32_t routedIndex = int32_t((word >> SIDE_SERVICE_INDEX_SHIFT) & SIDE_SERVICE_INDEX_MASK);
        for (const BaseCall &call : calls) {
            if (call.zero != 0) broken("base module called with a nonzero second word", call.zero);
            if (call.record.index != routedIndex)
                broken("base module called with another service's index", call.record.index);
        }
        // Availability may take several base-module calls or none. Each must be an indirect read
        // of the type register; the status answered is not judged.
        if (code == SRV_CMD_GET_AVAILABILITY) {
            for (const BaseCall &call : calls)
                if (call.subCommand != REG_SUB_READ_INDIRECT || call.record.reg != REG_INDIRECT_TYPE_ID)
                    broken("the MAIN search read something else", call.subCommand);
            return;
        }
        if (!reg) {
            if (!calls.empty()) broken("a command other than REG reached the base module", code);
            return;
        }
        if (calls.size() > 1) broken("one REG command made several base-module calls", code);
        // No call means that the driver answered by itself, for instance because the parameters
        // were null; that status is not judged.
        if (calls.empty()) return;
        const BaseCall &call = calls.front();
        if (status != answer) broken("REG command did not answer the base module's status", status);
        if (call.subCommand != reg->subCommand) broken("REG command sent another sub-command", call.subCommand);
        switch (reg->kind) {
        case RegKind::ReadValue:
            if (call.record.tetrad != sent.tetrad || call.record.reg != sent.reg) broken("read another register", code);
            // Required whatever status was planted, so a register value has to come back even
            // alongside an error answer.
            if (value.value != planted) broken("read value not handed back", value.value);
            break;
        case RegKind::WriteValue:
            if (call.record.tetrad != sent.tetrad || call.record.reg != sent.reg || call.record.value != sent.value)
                broken("wrote other words than the client's", code);
            break;
        case RegKind::ReadBlock:
        case RegKind::WriteBlock:
            // The buffer is compared by address, so the driver has to pass on the client's own
            // buffer and not a copy.
            if (call.record.tetrad != block.tetrad || call.record.reg != block.reg ||
                call.record.buffer != block.buffer || call.record.size != block.size)
                broken("moved another block than the client's", code);
            break;
        }
    }

    // The answer is ignored here and in the getters below that do the same; these steps look for
    // crashes and bad memory accesses, not for particular results.
    void queryCommand(Slot &slot) {
        SideCommandQueryRecord query{in_.byte() < 0xF0 ? int32_t(in_.below(SERVICE_INDICES)) : int32_t(in_.word()),
                                     in_.word(), commandCode()};
        entry(slot.module, SIDE_CMD_QUERY_COMMAND, in_.byte() ? &query : nullptr);
    }

    void getInfo(Slot &slot) {
        // Covers the exact size, one byte short, zero and a larger record. A quarter of the choice
        // bytes take any size from 0 to 1023 instead.
        constexpr uint32_t sizes[] = {SIDE_INFO_RECORD_SIZE, SIDE_INFO_RECORD_SIZE - 1, 0, 512};
        const uint32_t size = in_.byte() < 0xC0 ? sizes[in_.below(std::size(sizes))] : in_.below(1024);
        // The record is as large as its size word says, and never smaller than the layout.
        std::vector<uint8_t> bytes(std::max<size_t>(size, sizeof(SideInfoRecord)));
        // The size word occupies the first four bytes of the record, where the driver reads it.
        std::memcpy(bytes.data(), &size, sizeof size);
        // The command takes the address of a pointer to the record, so the null tried here is one
        // level below the parameter itself.
        void *address = in_.byte() ? bytes.data() : nullptr;
        entry(slot.module, SIDE_CMD_GET_INFO, &address);
    }

    void getVersion(Slot &slot) {
        SideVersionRecord version{};
        void *address = in_.byte() ? &version : nullptr;
        entry(slot.module, SIDE_CMD_GET_VERSION, &address);
    }

    void checkText(Slot &slot) {
        // Only 32 of the 33 bytes are filled, so the text always ends in a NUL, while the word in
        // front of it in the record is independent of its length.
        char text[33] = {};
        in_.bytes(text, sizeof text - 1);
        SideTextRecord record{in_.word(), in_.byte() ? text : nullptr};
        entry(slot.module, SIDE_CMD_CHECK_TEXT, &record);
    }

    void getItemList(Slot &slot) {
        uint32_t count = in_.word();
        SideItemListRecord list{in_.word(), in_.word(), in_.byte() ? &count : nullptr};
        entry(slot.module, SIDE_CMD_GET_ITEM_LIST, &list);
    }

    // Any command index, in range or not, with a record of zeros (every address in it null).
    void anyCommand(void *module) {
        // Byte values 0 to 255 become indices -8 to 247, which reaches below zero as well as past
        // the valid commands.
        const int32_t index = int32_t(in_.byte()) - 8;
        // A cleanup from here would leave the slot holding a pointer to a module that is gone, and
        // cleanup would then run on it again.
        if (index == SIDE_CMD_CLEANUP) return; // a module goes only through cleanup()
        alignas(16) uint8_t record[256] = {};
        entry(module, index, in_.byte() ? record : nullptr);
    }

    void cleanup(Slot &slot) {
        Status status = entry(slot.module, SIDE_CMD_CLEANUP, nullptr);
        if (status != STATUS_SUCCESS) broken("SIDE_CMD_CLEANUP answered", status);
        // Frees the slot for a later create and keeps the destructor from cleaning up the same
        // module twice.
        slot.module = nullptr;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The driver's named objects go to a namespace of this process, removed when it ends.
    static test_support::ScopedObjectNamespace names("fuzz_side_entry");
    FuzzInput in(data, size);
    // Destroyed before the input it refers to and at the end of every call, so no module is
    // carried over to the next input.
    Session session(in);
    session.run();
    return 0;
}
