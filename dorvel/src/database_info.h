#pragma once
// The database information object: the schema's GetXEUtilization called with
// its two outputs, the express flag and the percentage.

#include <string>

#include "dorvel/database_info.h"
#include "dorvel/db_connection.h"

namespace Dorvel {

class CDatabaseInfoBase : public IDatabaseInfo, public CDBObject {
public:
    using CDBObject::CDBObject;

protected:
    TDatabaseUtilization QueryUtilization(std::wstring const& text);
};

class CDatabaseInfoMSSQL final : public CDatabaseInfoBase {
public:
    using CDatabaseInfoBase::CDatabaseInfoBase;
    TDatabaseUtilization GetDatabaseUtilization() override;
};

class CDatabaseInfoOracle final : public CDatabaseInfoBase {
public:
    using CDatabaseInfoBase::CDatabaseInfoBase;
    TDatabaseUtilization GetDatabaseUtilization() override;
};

} // namespace Dorvel
