#pragma once
// The confirmation-restore store. Its statements come with the confirmation
// store; what is here is finding the records' confirmation column, which
// decides whether the creator hands the store out at all.

#include <cstdint>

#include "dorvel/db_connection.h"
#include "dorvel/record.h"
#include "dorvel/ua_confirm_restore.h"

namespace Dorvel {

class CUaConfirmRestoreBase : public IUaConfirmRestore, public CDBObject {
public:
    static constexpr std::uint64_t kNoColumn = 4294967295u;

    CUaConfirmRestoreBase(CDBConnection* connection, SmartPtr<qe::ITraceService> trace, TMetaData const& metaData);

    long long RestoreConfirmation(SmartPtr<ILogRecord> const& record) override;
    void RestoreUa(long long confirmationId, long long uaId) override;

    // The first column of type 7 named "ConfirmUAEvents" or "ce".
    bool HasConfirmationColumn() const noexcept { return m_confirmationColumn != kNoColumn; }
    std::uint64_t ConfirmationColumn() const noexcept { return m_confirmationColumn; }

private:
    virtual char const* ClassName() const = 0;

    std::uint64_t m_confirmationColumn = kNoColumn;
};

class CUaConfirmRestoreMSSQL final : public CUaConfirmRestoreBase {
public:
    using CUaConfirmRestoreBase::CUaConfirmRestoreBase;

private:
    char const* ClassName() const override { return "Dorvel::CUaConfirmRestoreMSSQL"; }
};

class CUaConfirmRestoreOracle final : public CUaConfirmRestoreBase {
public:
    using CUaConfirmRestoreBase::CUaConfirmRestoreBase;

private:
    char const* ClassName() const override { return "Dorvel::CUaConfirmRestoreOracle"; }
};

} // namespace Dorvel
