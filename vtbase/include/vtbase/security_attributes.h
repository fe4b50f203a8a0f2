#pragma once
// A SECURITY_ATTRIBUTES record that owns a copy of its security descriptor
// (self-relative bytes), so the record can be kept and copied.

#include <vector>

#include "platform/security_attributes.h"
#include "platform/types.h"

namespace VtBase {

class CSecurityAttributes {
public:
    // No descriptor, no inheritance.
    CSecurityAttributes();
    CSecurityAttributes(CSecurityAttributes const& other);
    CSecurityAttributes& operator=(CSecurityAttributes const& other);

    // The descriptor's bytes are copied; empty bytes mean no descriptor.
    void Set(std::vector<unsigned char> descriptor, bool inheritHandle);

    // The record for system calls; its descriptor points into this object.
    SECURITY_ATTRIBUTES* Record() { return &m_record; }
    SECURITY_ATTRIBUTES const* Record() const { return &m_record; }
    std::vector<unsigned char> const& Descriptor() const { return m_descriptor; }
    bool InheritHandle() const { return m_record.bInheritHandle != FALSE; }

private:
    void Point();

    SECURITY_ATTRIBUTES m_record;
    std::vector<unsigned char> m_descriptor;
};

} // namespace VtBase
