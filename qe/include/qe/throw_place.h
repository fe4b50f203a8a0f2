#pragma once
// The three place values every framework throw ends with, in their order:
// "SourceFile" (narrow), "SourceLine" (32-bit integer), "SourceFunction" (the
// qualified name as the Windows compiler spells it, with "class" and "struct"
// in template arguments, written out as a constant by the caller).
//
//   qe::Guard::ThrowArgumentException(name, QE_THROW_PLACE("qe::CGuid::CreateFromString"));
//   qe::Guard::ThrowArgumentException(name, text,
//       QE_THROW_PLACE_AT(97, "qe::CLocator<class SmartPtr<struct qe::IService> >::Get"));

#include <string>

#include "ko/exceptions.h"

namespace qe {

inline named_value SourceFileValue(char const* path) { return {"SourceFile", std::string(path)}; }
inline named_value SourceLineValue(int line) { return {"SourceLine", line}; }
inline named_value SourceFunctionValue(char const* function) { return {"SourceFunction", std::string(function)}; }

} // namespace qe

// The place of this line.
#define QE_THROW_PLACE(function) \
    ::qe::SourceFileValue(__FILE__), ::qe::SourceLineValue(__LINE__), ::qe::SourceFunctionValue(function)
// A place whose line number is part of what peers see, fixed whatever line the throw sits on.
#define QE_THROW_PLACE_AT(line, function) \
    ::qe::SourceFileValue(__FILE__), ::qe::SourceLineValue(line), ::qe::SourceFunctionValue(function)
