// BCD fields of an older table format. The BCD value itself and its conversions to and
// from currency values are the platform's (platform/bcd.h), shared with the data-set
// framework.
#pragma once

#include <cstdint>

#include "platform/bcd.h"

namespace vizara {

// A BCD field of an older table format: a 64-bit integer whose last decimal digit is
// the number of places and whose other digits are the value. A value outside the
// currency range raises EConvertError.
int64_t LegacyBCDToCurr(int64_t legacy);

}  // namespace vizara
