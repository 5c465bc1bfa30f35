// The consumer's own support/ByteString.hpp, in its own global namespace
// support, with a name the library also uses.
// The program includes it once, itself: a library header that included it too
// stops the build here.
#ifdef CONSUMER_SUPPORT_BYTESTRING_HPP
#error "a library header included the consumer's support/ByteString.hpp"
#endif
#define CONSUMER_SUPPORT_BYTESTRING_HPP

#include <string>

namespace support {

struct ByteString {
  std::string bytes;
};

}  // namespace support
