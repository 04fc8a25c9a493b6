// SPDX-License-Identifier: Apache-2.0
#pragma once
// Helpers shared by the files of kestrix; not part of its interface.

#include <string>
#include <string_view>

#include "model/error.h"

namespace vorlane::kestrix::detail {

// ASCII case-insensitive equality, as HTTP compares field names.
inline bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

// A failure of one exchange; its message is what the caller gets back as text.
class ExchangeError : public Error {
public:
    using Error::Error;
};

}  // namespace vorlane::kestrix::detail
