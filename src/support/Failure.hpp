// The one exception type of the system: a failure carrying the text that the
// command line prints after "sffsalvage: ". Nothing inside the library catches it.
#pragma once

#include <stdexcept>
#include <string>

namespace support {

class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace support
