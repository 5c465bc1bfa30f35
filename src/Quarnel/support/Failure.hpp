// The system's own failure, carrying the text that the command line prints
// after "sffsalvage: ", and the library's standard failures kept apart from it.
// Nothing inside the library catches them.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

namespace Quarnel::support {

// what() is a C string and ends at the first 0x00 byte, while a message may hold
// any byte (a read name, say); message() is the whole text.
class Failure : public std::runtime_error {
 public:
  explicit Failure(const std::string& message)
      : std::runtime_error(message), message_(std::make_shared<const std::string>(message)) {}
  explicit Failure(const char* message) : Failure(std::string(message)) {}

  const std::string& message() const noexcept { return *message_; }

 private:
  // Shared, so that copying the failure (as throwing does) cannot itself throw.
  std::shared_ptr<const std::string> message_;
};

// The whole message of any exception: message() for the system's own failure,
// what() for the others.
inline std::string messageOf(const std::exception& e) {
  const auto* own = dynamic_cast<const Failure*>(&e);
  return own ? own->message() : std::string(e.what());
}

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

}  // namespace Quarnel::support
