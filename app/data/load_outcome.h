#pragma once

#include <exception>

namespace qel {

// How a load of a data object ended: its error, none on success. (A task cannot give an
// exception_ptr itself: QCoro keeps its own beside the value.)
struct LoadOutcome {
    std::exception_ptr error;
    bool failed() const { return bool(error); }
};

}  // namespace qel
