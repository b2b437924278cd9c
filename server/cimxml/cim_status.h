// CIM status codes of operation errors.
#pragma once

namespace kavel::cimom {

// These numbers go out unchanged: errorResponse writes CimError::code as the CODE attribute of an
// ERROR element, so a client reads them directly. Keep each value as it is; the gaps, such as 8 to
// 11, have no constant here.
constexpr int kCimErrFailed = 1;
constexpr int kCimErrAccessDenied = 2;
constexpr int kCimErrInvalidNamespace = 3;
constexpr int kCimErrInvalidParameter = 4;
constexpr int kCimErrInvalidClass = 5;
constexpr int kCimErrNotFound = 6;
constexpr int kCimErrNotSupported = 7;
constexpr int kCimErrNoSuchProperty = 12;
constexpr int kCimErrTypeMismatch = 13;
constexpr int kCimErrMethodNotAvailable = 16;
constexpr int kCimErrMethodNotFound = 17;
constexpr int kCimErrInvalidEnumerationContext = 21;
constexpr int kCimErrInvalidOperationTimeout = 22;
constexpr int kCimErrFilteredEnumerationNotSupported = 25;
constexpr int kCimErrContinuationOnErrorNotSupported = 26;
constexpr int kCimErrServerLimitsExceeded = 27;

}  // namespace kavel::cimom
