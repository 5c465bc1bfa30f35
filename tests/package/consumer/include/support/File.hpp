// The consumer's own support/File.hpp, in its own global namespace support, with
// a name the library also uses.
// The program includes it once, itself: a library header that included it too
// stops the build here.
#ifdef CONSUMER_SUPPORT_FILE_HPP
#error "a library header included the consumer's support/File.hpp"
#endif
#define CONSUMER_SUPPORT_FILE_HPP

#include <string>
#include <utility>

namespace support {

class File {
 public:
  explicit File(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace support
