#include "plugin/core/variable_item.h"

#include "plugin/core/trace.h"
#include "plugin/hw/global_lock.h"
#include "plugin/hw/mailbox.h"

namespace {

// The name and GUID of a bound subclass's variable.
const SetupVariable& Binding(SetupVariableId id) { return SetupVariableOf(id); }

} // namespace

// ---- C_VARIABLE_ITEM ----

bool C_VARIABLE_ITEM::ReadField(int32_t* out)
{
    uint32_t data = 0;
    if (ReadSetupVariable(name_, guid_->bytes, offset_, size_, &data) != MailboxResult::Delivered)
        return false;
    if (size_ == 1)
        data &= 0xFFu;
    else if (size_ == 2)
        data &= 0xFFFFu;
    *out = static_cast<int32_t>(data);
    return true;
}

bool C_VARIABLE_ITEM::WriteField(int32_t value)
{
    return WriteSetupVariable(name_, guid_->bytes, offset_, size_, static_cast<uint32_t>(value))
        == MailboxResult::Delivered;
}

void C_VARIABLE_ITEM::ReadValue(int32_t* out)
{
    if (!ReadField(out))
        *out = 0;
}

void C_VARIABLE_ITEM::WriteValue(int32_t value) { (void)WriteField(value); }

void C_VARIABLE_ITEM::GetItem(ITEM_STATUS* status)
{
    if (cachedValue_ == kNotCached) {
        int32_t value = 0;
        if (!ReadField(&value)) {
            status->value = 0;
            status->status = STS_NOT_SUPPORT;
            return;
        }
        cachedValue_ = value;
    }
    status->value = cachedValue_;
    status->status = STS_SUCCESS;
    if (cachedValue_ == descriptor_.defaultValue)
        status->status |= STS_IS_DEFAULT;
}

void C_VARIABLE_ITEM::SetItem(ITEM_STATUS* status)
{
    if (status->setFlags & SET_SAVE) {
        if (!WriteField(status->value)) {
            status->status = STS_NOT_SUPPORT;
            return;
        }
        cachedValue_ = status->value;
    }
    status->status = STS_SUCCESS;
}

// ---- The bound subclasses ----

#define SETUP_VARIABLE(Class, Id, Name, Guid)                                                                          \
    Class::Class(const ITEM_DESCRIPTOR& descriptor, uint32_t size, uint32_t offset)                                    \
        : C_VARIABLE_ITEM(descriptor, Binding(kVariable).name, Binding(kVariable).guid, size, offset)                  \
    {                                                                                                                  \
    }
#define SETUP_VARIABLE_UNBOUND(Id, Name, Guid)
#include "plugin/core/setup_variables.def"

// ---- C_LED_SWITCH_ITEM ----

namespace {

struct LedState {
    int32_t value;
    int32_t companion;
};

// By stored code.
constexpr LedState kLedStates[] = {
    { 1, 1 }, // 0
    { 0, 0 }, // 1
    { 1, 0 }, // 2
    { 0, 1 }, // 3
};

// The inverse of kLedStates, so both must change together: 0 with companion 1 gives code 3, and
// entry 3 gives that pair back.
int32_t LedCode(int32_t wanted, int32_t companion)
{
    if (wanted == 1 && companion == 1)
        return 0;
    if (wanted == 0 && companion == 0)
        return 1;
    if (wanted == 1 && companion == 0)
        return 2;
    return 3;
}

} // namespace

C_LED_SWITCH_ITEM::C_LED_SWITCH_ITEM(const ITEM_DESCRIPTOR& descriptor, uint32_t size, uint32_t offset)
    : C_VARIABLE_ITEM(descriptor, Binding(kVariable).name, Binding(kVariable).guid, size, offset)
{
    ITEM_STATUS status = {};
    C_VARIABLE_ITEM::GetItem(&status);
    storedCode_ = status.value;
}

void C_LED_SWITCH_ITEM::GetItem(ITEM_STATUS* status)
{
    // A field that did not reach us at construction is read now; until it
    // is, the switch has no state to report.
    if (cachedValue_ == kNotCached) {
        ITEM_STATUS field = {};
        C_VARIABLE_ITEM::GetItem(&field);
        if (field.status == STS_NOT_SUPPORT) {
            status->status = STS_NOT_SUPPORT;
            return;
        }
        storedCode_ = field.value;
    }
    if (storedCode_ >= 0 && storedCode_ < static_cast<int32_t>(sizeof kLedStates / sizeof kLedStates[0])) {
        status->value = kLedStates[storedCode_].value;
        companion_ = kLedStates[storedCode_].companion;
    }
    status->status = STS_SUCCESS;
}

void C_LED_SWITCH_ITEM::SetItem(ITEM_STATUS* status)
{
    int32_t const code = LedCode(status->value & 0xFF, companion_);
    // Without the lock nothing is written and the status stays unset.
    if (!AcquireGlobalLock(kLockTries))
        return;
    bool const written = WriteField(code);
    ReleaseGlobalLock();
    if (!written) {
        status->status = STS_NOT_SUPPORT;
        return;
    }
    storedCode_ = code;
    cachedValue_ = code;
    status->status = STS_SUCCESS;
}

// ---- C_OCMR_ITEM_BCLK ----

C_OCMR_ITEM_BCLK::C_OCMR_ITEM_BCLK(const ITEM_DESCRIPTOR& descriptor, uint32_t size, uint32_t offset)
    : C_OCMR_SETTINGS_ITEM(descriptor, size, offset)
{
    Trace("C_OCMR_ITEM_BCLK::C_OCMR_ITEM_BCLK");
}

// status->value stays as the caller passed it.
void C_OCMR_ITEM_BCLK::GetItem(ITEM_STATUS* status) { status->status = STS_SUCCESS; }

void C_OCMR_ITEM_BCLK::SetItem(ITEM_STATUS* status) { status->status = STS_SUCCESS; }
