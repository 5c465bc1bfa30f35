// A consumer whose own support/File.hpp and support/ByteString.hpp come first on
// its include path, and whose global namespace support has classes named as the
// library's: every installed header of the library builds beside them, and
// both kinds of names can be used in one program.
#include "support/ByteString.hpp"
#include "support/File.hpp"
// After the consumer's own: a library header that included support/File.hpp
// would get the consumer's File, and would not build.
#include "every_quarnel_header.hpp"

int main() {
  const support::File own("reads.sff");
  const support::ByteString ownBytes{"own"};
  const Quarnel::support::ByteString bytes = Quarnel::support::ByteString::copy("quarnel");
  return own.path() == "reads.sff" && ownBytes.bytes == "own" && bytes.view() == "quarnel" ? 0 : 1;
}
