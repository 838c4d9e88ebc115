// An event sink for the benchmarks: counts the NewCommand events the control raises
// through IDispatch, as a host's sink would receive them. One thread.
#pragma once

#include "control/typelib.h"
#include "platform/com/com_dispatch.h"

namespace vexlo_bench {

class CountingSink final : public CDispatchImpl<> {
public:
    CountingSink() : CDispatchImpl<>(DVexloEventsInterface()) {}
    long long commands = 0;

protected:
    HRESULT OnInvoke(const FuncDesc& event, const CDispArgs&, CVariant&) override
    {
        if (event.id == eventidNewCommand)
            ++commands;
        return S_OK;
    }
};

}  // namespace vexlo_bench
