// The system's own failure, carrying the text that the command line prints
// after "sffsalvage: ", and the library's standard failures kept apart from it.
// Nothing inside the library catches them.
#pragma once

#include <stdexcept>
#include <string>

namespace support {

class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Taking the first element of, or combining, an empty list. Index failures are
// std::out_of_range.
class EmptyListError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Using a value that is declared but never defined.
class NotImplemented : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

}  // namespace support
