// A value that stands even when its operation failed part-way, beside that
// failure: a job's record of how far it came, a listing with the folders that
// could not be read, a result the agent is sent together with the error.
// Where the value means nothing once the operation failed, use Result<T>.
#pragma once

#include "core/error.h"

namespace kb {

template <class T>
struct [[nodiscard]] Partial {
  T value;
  Error error;  // ok() when the operation completed
};

}  // namespace kb
