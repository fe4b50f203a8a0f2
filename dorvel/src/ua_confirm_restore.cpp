#include "ua_confirm_restore.h"

#include <string>
#include <utility>

#include "qe/guard.h"

namespace Dorvel {

namespace {
constexpr std::int32_t kConfirmationType = 7;
}

CUaConfirmRestoreBase::CUaConfirmRestoreBase(CDBConnection* connection, SmartPtr<qe::ITraceService> trace,
                                             TMetaData const& metaData)
    : CDBObject(connection, std::move(trace))
{
    for (std::size_t i = 0; i < metaData.size(); ++i) {
        TMetaDataItem const& item = metaData[i];
        if (item.Type == kConfirmationType && (item.Name == L"ConfirmUAEvents" || item.Name == L"ce")) {
            m_confirmationColumn = i;
            break;
        }
    }
}

long long CUaConfirmRestoreBase::RestoreConfirmation(SmartPtr<ILogRecord> const&)
{
    std::string const name = std::string(ClassName()) + "::RestoreConfirmation";
    qe::Guard::ThrowNotImplementedException(std::wstring(name.begin(), name.end()), QE_THROW_PLACE(name.c_str()));
}

void CUaConfirmRestoreBase::RestoreUa(long long, long long)
{
    std::string const name = std::string(ClassName()) + "::RestoreUa";
    qe::Guard::ThrowNotImplementedException(std::wstring(name.begin(), name.end()), QE_THROW_PLACE(name.c_str()));
}

} // namespace Dorvel
