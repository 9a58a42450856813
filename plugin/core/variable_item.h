// Items whose value is a field of a firmware setup variable: a byte, word or
// dword at a fixed offset of a named variable, read and written through the
// firmware's mailbox. The bound subclasses fix the variable; the LED switch
// keeps a two-bit code in its field; the base-clock item only describes
// itself.
//
// A request that does not reach the firmware (no mailbox, its window cannot
// be mapped, the FADT names no SMI command port, or the name cannot be sent)
// is a failure here: a get answers STS_NOT_SUPPORT with
// value 0 and caches nothing, a saved set answers STS_NOT_SUPPORT and leaves
// the cache as it was. Constructors that consult such an item so take 0.
#pragma once

#include <stdint.h>

#include "plugin/core/item.h"
#include "plugin/core/setup_variables.h"

class C_VARIABLE_ITEM : public C_STORED_ITEM {
public:
    C_VARIABLE_ITEM(const ITEM_DESCRIPTOR& descriptor, const char16_t* name, const VariableGuid* guid, uint32_t size,
        uint32_t offset)
        : C_STORED_ITEM(descriptor)
        , guid_(guid)
        , name_(name)
        , offset_(offset)
        , size_(size)
    {
    }

    // The cached read and saving write of C_STORED_ITEM, through the field.
    void GetItem(ITEM_STATUS* status) override;
    void SetItem(ITEM_STATUS* status) override;
    // The field, masked to its size; 0 when the request did not reach the firmware.
    void ReadValue(int32_t* out) override;
    void WriteValue(int32_t value) override;

protected:
    // The same, saying whether the request reached the firmware.
    [[nodiscard]] bool ReadField(int32_t* out);
    [[nodiscard]] bool WriteField(int32_t value);

    const VariableGuid* guid_ = nullptr;
    const char16_t* name_ = nullptr;
    uint32_t offset_ = 0;
    uint32_t size_ = 0;
};

// The bound subclasses, one for each variable of setup_variables.def that
// names a class; each fixes its variable, kVariable, which the rows of
// items.def that bind the class (or a class derived from it) must name.
#define SETUP_VARIABLE(Class, Id, Name, Guid)                                                                          \
    class Class : public C_VARIABLE_ITEM {                                                                             \
    public:                                                                                                            \
        static constexpr SetupVariableId kVariable = SetupVariableId::Id;                                              \
                                                                                                                       \
        Class(const ITEM_DESCRIPTOR& descriptor, uint32_t size, uint32_t offset);                                      \
    };
#define SETUP_VARIABLE_UNBOUND(Id, Name, Guid)
#include "plugin/core/setup_variables.def"

// An LED switch in "SetupLedData". Its field holds a code that packs the
// reported on/off state and a companion flag:
//
//   code  value  companion
//   0     1      1
//   1     0      0
//   2     1      0
//   3     0      1
//
// The field is read once, at construction; after that the code changes only
// by the item's own sets, each of which writes the field at once under the
// ACPI global lock.
class C_LED_SWITCH_ITEM final : public C_VARIABLE_ITEM {
public:
    static constexpr SetupVariableId kVariable = SetupVariableId::SetupLedData;

    C_LED_SWITCH_ITEM(const ITEM_DESCRIPTOR& descriptor, uint32_t size, uint32_t offset);

    void GetItem(ITEM_STATUS* status) override;
    void SetItem(ITEM_STATUS* status) override;

    // Tries of the global lock around a write.
    static constexpr uint32_t kLockTries = 3000;

private:
    int32_t storedCode_ = 0;
    int32_t companion_ = 0;
};

// "BCLK Frequency": bound to the base-clock setting, which it neither reads
// nor writes; get and set only answer STS_SUCCESS.
class C_OCMR_ITEM_BCLK final : public C_OCMR_SETTINGS_ITEM {
public:
    C_OCMR_ITEM_BCLK(const ITEM_DESCRIPTOR& descriptor, uint32_t size, uint32_t offset);

    void GetItem(ITEM_STATUS* status) override;
    void SetItem(ITEM_STATUS* status) override;
};
