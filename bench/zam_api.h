// The board shell as the dialog sees it: one virtual function per shell function, so
// the dialog can run against libzam.so or against a recording fake in the tests.
#pragma once

#include <cstdint>

#include "zam.h"

namespace bench {

// Callers depend on this interface alone; main chooses the implementation by handing a LibZamApi
// to the dialog host. A new shell call needs a pure virtual here and an override in every
// implementation.
class ZamApi {
public:
    // Virtual, so an implementation can be destroyed through a ZamApi pointer.
    virtual ~ZamApi() = default;

    // ZAM_NODISCARD marks the functions whose result should be looked at; a caller that means to
    // drop one says so with ignoreStatus, as DescribeFifo does.
    ZAM_NODISCARD virtual uint32_t displayMode(uint32_t mode) = 0;
    ZAM_NODISCARD virtual uint32_t init(const char *iniFile, uint32_t *boardCount) = 0;
    ZAM_NODISCARD virtual uint32_t lidList(uint32_t *ids, uint32_t capacity, uint32_t *count) = 0;
    ZAM_NODISCARD virtual uint32_t getInfo(uint32_t boardId, ZAM_BoardInfo *info) = 0;
    // Returns the handle itself rather than a status, as capture does, and neither carries the
    // mark.
    virtual ZAM_Handle open(uint32_t boardId, uint32_t flag, uint32_t reserved) = 0;
    ZAM_NODISCARD virtual uint32_t serviceList(ZAM_Handle board, uint32_t item, ZAM_ServiceEntry *entries,
                                               uint32_t capacity, uint32_t *count) = 0;
    virtual ZAM_Handle capture(ZAM_Handle board, uint32_t item, uint32_t *mode, const char *serviceName,
                               uint32_t timeoutMs) = 0;
    // The command decides which record parameters must point to, and the compiler cannot check the
    // pair. The register commands take a RegValueRecord: the caller sets tetrad and reg, and value
    // carries the data in for a write and out for a read.
    ZAM_NODISCARD virtual uint32_t ctrl(ZAM_Handle service, uint32_t item, uint32_t command, void *parameters) = 0;
    ZAM_NODISCARD virtual uint32_t release(ZAM_Handle service, uint32_t item) = 0;
    ZAM_NODISCARD virtual uint32_t close(ZAM_Handle board) = 0;
    ZAM_NODISCARD virtual uint32_t cleanup() = 0;
};

// Forwards every call to libzam.so unchanged; init goes to ZAM_initFile when the user named
// the configuration file, which then must be there.
class LibZamApi final : public ZamApi {
public:
    explicit LibZamApi(bool configFileNamed = false) : configFileNamed_(configFileNamed) {}

    // The mark is repeated on the overrides because C++ does not inherit it: a call made through
    // LibZamApi itself sees only what is declared here.
    ZAM_NODISCARD uint32_t displayMode(uint32_t mode) override;
    ZAM_NODISCARD uint32_t init(const char *iniFile, uint32_t *boardCount) override;
    ZAM_NODISCARD uint32_t lidList(uint32_t *ids, uint32_t capacity, uint32_t *count) override;
    ZAM_NODISCARD uint32_t getInfo(uint32_t boardId, ZAM_BoardInfo *info) override;
    ZAM_Handle open(uint32_t boardId, uint32_t flag, uint32_t reserved) override;
    ZAM_NODISCARD uint32_t serviceList(ZAM_Handle board, uint32_t item, ZAM_ServiceEntry *entries, uint32_t capacity,
                                       uint32_t *count) override;
    ZAM_Handle capture(ZAM_Handle board, uint32_t item, uint32_t *mode, const char *serviceName,
                       uint32_t timeoutMs) override;
    ZAM_NODISCARD uint32_t ctrl(ZAM_Handle service, uint32_t item, uint32_t command, void *parameters) override;
    ZAM_NODISCARD uint32_t release(ZAM_Handle service, uint32_t item) override;
    ZAM_NODISCARD uint32_t close(ZAM_Handle board) override;
    ZAM_NODISCARD uint32_t cleanup() override;

    // What the last init answered: STATUS_NOT_READY before any.
    Status lastInitStatus() const { return lastInitStatus_; }

private:
    bool configFileNamed_;
    Status lastInitStatus_ = STATUS_NOT_READY;
};

} // namespace bench
