#pragma once
// The trace service over one trace writer of the utility library: categories
// 0, 1 and 2, and any other become the information, warning and error levels.

#include <memory>
#include <string>

#include "qe/trace_service.h"

namespace VtBase {
class CVtTrace;
}

namespace qe {

class CVtTraceService : public ITraceService {
public:
    explicit CVtTraceService(std::wstring const& traceName);
    ~CVtTraceService() override;
    CVtTraceService(CVtTraceService const&) = delete;
    CVtTraceService& operator=(CVtTraceService const&) = delete;

    static unsigned LevelOf(_trc_category category);

protected:
    void WriteTrace(_trc_category category, wchar_t const* format, std::va_list args) override;
    void WriteTrace(_trc_category category, wchar_t const* format, ...) override;
    void WriteTrace(_trc_category category, char const* format, std::va_list args) override;
    void WriteTrace(_trc_category category, char const* format, ...) override;
    void Dump(_trc_category category, wchar_t const* title, void const* data, ULONG size) override;

private:
    std::unique_ptr<VtBase::CVtTrace> m_trace;
};

} // namespace qe
