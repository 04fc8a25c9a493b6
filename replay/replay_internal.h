// SPDX-License-Identifier: Apache-2.0
#pragma once
// Helpers shared by the files of kestrix; not part of its interface.

#include <string>
#include <string_view>

#include "model/error.h"
#include "model/text.h"

namespace vorlane::kestrix::detail {

using text::ascii_iequals;

// A failure of one exchange; its message is what the caller gets back as text.
class ExchangeError : public Error {
public:
    using Error::Error;
};

}  // namespace vorlane::kestrix::detail
