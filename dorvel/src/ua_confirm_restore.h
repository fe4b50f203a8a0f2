#pragma once
// The confirmation-restore store: archived alert records' confirmations
// stored again (one row per run of equal confirmations), and the restored
// records linked to them. Inside a transaction the links are held and go
// as list updates, one for each run of records of one confirmation (up to
// the list's chunk), in the order given: the transaction's end, a full
// batch or the store's release writes them; a failed write leaves the
// transaction uncommittable, a rollback drops them.

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "dorvel/db_connection.h"
#include "dorvel/record.h"
#include "dorvel/ua_confirm_restore.h"
#include "tiberan/log_values.h"
#include "ua_confirm.h"

namespace Dorvel {

class CUaConfirmRestoreBase : public IUaConfirmRestore, public CDBObject, private IPendingWrites {
public:
    static constexpr std::uint64_t kNoColumn = 4294967295u;

    CUaConfirmRestoreBase(CDBConnection* connection, SmartPtr<qe::ITraceService> trace, TMetaData const& metaData);
    ~CUaConfirmRestoreBase() override;
    CUaConfirmRestoreBase(CUaConfirmRestoreBase const&) = delete;
    CUaConfirmRestoreBase& operator=(CUaConfirmRestoreBase const&) = delete;

    long long RestoreConfirmation(SmartPtr<ILogRecord> const& record) override;
    void RestoreUa(long long confirmationId, long long uaId) override;

    // The first column of type 7 named "ConfirmUAEvents" or "ce".
    bool HasConfirmationColumn() const noexcept { return m_confirmationColumn != kNoColumn; }
    std::uint64_t ConfirmationColumn() const noexcept { return m_confirmationColumn; }

protected:
    virtual std::unique_ptr<CUaConfirmationBase> CreateConfirmation(CDBConnection* connection,
                                                                    SmartPtr<qe::ITraceService> trace,
                                                                    bool newConfirmation) = 0;
    virtual std::unique_ptr<CConfirmUaListBase> CreateConfirmUaList(CDBConnection* connection,
                                                                    SmartPtr<qe::ITraceService> trace) = 0;

private:
    void FlushPending() override;
    void DropPending() noexcept override;
    // Writes the held links; the calling operation traces a failure.
    void WriteHeld();

    std::unique_ptr<CUaConfirmationBase> m_restore;
    std::unique_ptr<CConfirmUaListBase> m_list;
    std::uint64_t m_confirmationColumn = kNoColumn;
    SmartPtr<Tiberan::CConfirmedEvent const> m_lastEvent;
    long long m_lastId = 0;
    std::vector<std::pair<long long, long long>> m_heldLinks; // confirmation, record
};

template <class Confirmation, class List>
class CUaConfirmRestoreLeaf final : public CUaConfirmRestoreBase {
public:
    using CUaConfirmRestoreBase::CUaConfirmRestoreBase;

protected:
    std::unique_ptr<CUaConfirmationBase> CreateConfirmation(CDBConnection* connection,
                                                            SmartPtr<qe::ITraceService> trace,
                                                            bool newConfirmation) override
    {
        return std::make_unique<Confirmation>(connection, std::move(trace), newConfirmation);
    }
    std::unique_ptr<CConfirmUaListBase> CreateConfirmUaList(CDBConnection* connection,
                                                            SmartPtr<qe::ITraceService> trace) override
    {
        return std::make_unique<List>(connection, std::move(trace));
    }
};

using CUaConfirmRestoreMSSQL = CUaConfirmRestoreLeaf<CUaConfirmationMSSQL, CConfirmUaListMSSQL>;
using CUaConfirmRestoreOracle = CUaConfirmRestoreLeaf<CUaConfirmationOracle, CConfirmUaListOracle>;

} // namespace Dorvel
